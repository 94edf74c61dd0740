"""`verify` and `verify --repair` end to end: a version published with the real bm-publish and
served by nginx over TLS is installed by `update`, then damaged the ways a player's disk or hands
damage a game (an edit that keeps the size, a deleted file, a chmod, a link pointed elsewhere or
replaced by a file). `verify` names each damage and exits 1; `--repair` reinstalls the full
package and leaves exactly the published tree (exit 0); without a file list `verify` says so."""
import json
import os
import pathlib
import shutil
import stat
import tempfile

import pytest

from fixtures.channel import write_tree
from fixtures.client import CLIENT, player_files
from fixtures.log_lines import messages_after_header
from fixtures.publisher import TEST_KEY, bm_publish, keyed_updater_path, publish_with_tool

REPAIR_HINT = "`bm-updater verify --repair` reinstalls the full package"
GAME = {
    "Brindlemar": (CLIENT, 0o755),
    "data/level1.dat": "level one geometry",
    "data/maps/harbour.map": "harbour " * 200,
    "data/empty.bin": "",
    "tools/run.sh": ("#!/bin/sh\nexit 0\n", 0o750),
}
LINKS = {"current-level": "data/level1.dat"}
# Brindlemar, data, data/empty.bin, data/level1.dat, data/maps, data/maps/harbour.map, tools,
# tools/run.sh, current-level (manifest.json and bm-files.json themselves are not checked).
CHECKED_ENTRIES = 9


def published_tree(root):
    """Every entry the package put below `root` with its kind, permission bits and content;
    the updater's own names left out."""
    picture = {}
    for path in sorted(root.rglob("*")):
        name = str(path.relative_to(root))
        if name.split("/")[0] in (".backup", ".staging", "update-state.json", "updater.log"):
            continue
        info = path.lstat()
        if stat.S_ISLNK(info.st_mode):
            picture[name] = ("link", os.readlink(path))
        elif stat.S_ISDIR(info.st_mode):
            picture[name] = ("dir",)
        else:
            picture[name] = ("file", stat.S_IMODE(info.st_mode), path.read_bytes())
    return picture


def publish_game(folder, version, files=GAME, links=LINKS):
    """The game folder with its links, packed by bm-publish (which adds bm-files.json) into `folder`."""
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch) / "game"
        source.mkdir()
        write_tree(source, files)
        for name, target in links.items():
            (source / name).symlink_to(target)
        bm_publish("pack", "--input", source, "--version", version, "--build-number", 1,
                   "--channel", "dev", "--out", folder)


@pytest.fixture
def installed(updater, channel_server, tmp_path):
    """Version 1.0.0 published with bm-publish and installed by `update`; its tree as installed."""
    publish_game(channel_server.folder("dev"), "1.0.0")
    install_dir = tmp_path / "install"
    result = updater.run("--install-dir", install_dir, "update", "--no-launch", env=channel_server.env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (install_dir / "bm-files.json").exists()
    return install_dir, published_tree(install_dir)


def verify(updater, channel_server, install_dir, *args):
    return updater.run("--install-dir", install_dir, *(args or ["verify"]), env=channel_server.env)


def test_a_clean_installation_verifies(updater, channel_server, installed):
    install_dir, _ = installed
    result = verify(updater, channel_server, install_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert messages_after_header(result) == [
        "INFO Verifying installed files against version 1.0.0...",
        f"INFO All {CHECKED_ENTRIES} entries match version 1.0.0"]
    assert result.stderr == ""


def retarget(install_dir):
    (install_dir / "current-level").unlink()
    (install_dir / "current-level").symlink_to("data/maps/harbour.map")


def replace_link_by_file(install_dir):
    (install_dir / "current-level").unlink()
    (install_dir / "current-level").write_text("level one geometry")


def replace_directory_by_file(install_dir):
    shutil.rmtree(install_dir / "data/maps")
    (install_dir / "data/maps").write_text("harbour")


DAMAGES = [
    pytest.param(lambda d: (d / "data/level1.dat").write_text("LEVEL ONE GEOMETRY"),
                 ["WARN Modified: data/level1.dat"], id="edited-same-size"),
    pytest.param(lambda d: (d / "data/maps/harbour.map").unlink(),
                 ["WARN Missing: data/maps/harbour.map"], id="deleted"),
    pytest.param(lambda d: (d / "tools/run.sh").chmod(0o644),
                 ["WARN Wrong mode: tools/run.sh (expected 0750, found 0644)"], id="chmodded"),
    pytest.param(retarget,
                 ["WARN Wrong link target: current-level (expected data/level1.dat, found data/maps/harbour.map)"],
                 id="link-retargeted"),
    pytest.param(replace_link_by_file,
                 ["WARN Wrong type: current-level (expected link, found file)"], id="link-replaced-by-file"),
    pytest.param(replace_directory_by_file,
                 ["WARN Wrong type: data/maps (expected directory, found file)",
                  "WARN Missing: data/maps/harbour.map"], id="directory-replaced-by-file"),
]


@pytest.mark.parametrize("damage, reported", DAMAGES)
def test_each_damage_is_reported_and_the_repair_restores_the_package(updater, channel_server, installed,
                                                                     damage, reported):
    install_dir, clean = installed
    damage(install_dir)
    result = verify(updater, channel_server, install_dir)
    assert result.returncode == 1, result.stdout + result.stderr
    assert messages_after_header(result) == [
        "INFO Verifying installed files against version 1.0.0...", *reported,
        f"WARN {len(reported)} of {CHECKED_ENTRIES} entries differ from version 1.0.0"]

    repaired = verify(updater, channel_server, install_dir, "--quiet", "verify", "--repair")
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    assert published_tree(install_dir) == clean
    assert json.loads((install_dir / "update-state.json").read_text())["status"] == "pending"
    again = verify(updater, channel_server, install_dir)
    assert again.returncode == 0, again.stdout + again.stderr


def test_without_a_usable_file_list_verify_fails_and_the_repair_brings_one(updater, channel_server,
                                                                           installed):
    install_dir, clean = installed
    (install_dir / "bm-files.json").unlink()
    result = verify(updater, channel_server, install_dir)
    assert result.returncode == 1
    assert result.stderr == (f"Error: No bm-files.json in {install_dir}: the installed files cannot be "
                             f"checked; {REPAIR_HINT}\n")

    # A list of another version than the installed one would judge by the wrong standard.
    (install_dir / "bm-files.json").write_text(json.dumps({"format": 1, "version": "0.9.0", "entries": []}))
    result = verify(updater, channel_server, install_dir)
    assert result.returncode == 1
    assert result.stderr == (f"Error: bm-files.json describes version 0.9.0, but version 1.0.0 is "
                             f"installed; {REPAIR_HINT}\n")

    repaired = verify(updater, channel_server, install_dir, "verify", "--repair")
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    messages = messages_after_header(repaired)
    assert messages[0] == (f"WARN bm-files.json describes version 0.9.0, but version 1.0.0 is installed; "
                           f"{REPAIR_HINT}")
    assert "INFO Repairing: 1.0.0 -> 1.0.0 from the full package" in messages
    assert messages[-1] == f"INFO All {CHECKED_ENTRIES} entries match version 1.0.0"
    assert published_tree(install_dir) == clean


def test_json_lists_every_difference_and_a_repair_takes_the_channels_version(updater, channel_server,
                                                                             installed):
    install_dir, _ = installed
    (install_dir / "data/empty.bin").write_text("now with content")
    (install_dir / "data/maps").chmod(0o700)  # a directory's mode is not the package's to set
    (install_dir / "tools/run.sh").unlink()
    (install_dir / "tools/run.sh").mkdir()
    result = verify(updater, channel_server, install_dir, "--quiet", "--json", "verify")
    assert result.returncode == 1
    assert json.loads(result.stdout) == {
        "channel": "dev", "version": "1.0.0", "entries_checked": CHECKED_ENTRIES, "matches": False,
        "differences": [
            {"path": "data/empty.bin", "problem": "modified", "detail": "size 16 bytes, expected 0"},
            {"path": "tools/run.sh", "problem": "wrong_type", "detail": "expected file, found directory"}]}

    newer = dict(GAME, **{"data/level2.dat": "level two"})
    publish_game(channel_server.folder("dev"), "1.1.0", files=newer)
    repaired = verify(updater, channel_server, install_dir, "verify", "--repair")
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    assert "INFO Repairing: 1.0.0 -> 1.1.0 from the full package" in messages_after_header(repaired)
    assert messages_after_header(repaired)[-1] == f"INFO All {CHECKED_ENTRIES + 1} entries match version 1.1.0"
    assert (install_dir / "data/level2.dat").read_text() == "level two"


def test_a_repair_on_a_signed_channel_refuses_a_tampered_manifest_before_writing(updater, channel_server,
                                                                                tmp_path):
    """The repair fetches the manifest through the update's checks: a signed channel's manifest
    that no built-in key verifies is refused before anything in the installation changes."""
    updater.path = keyed_updater_path()
    install_dir = tmp_path / "install"
    folder = channel_server.folder("ptr")
    publish_with_tool(folder, "1.0.0", "ptr", player_files("1.0.0"), build_number=5, key=TEST_KEY)
    args = ("--channel", "ptr", "--install-dir", install_dir)
    installed = updater.run(*args, "update", "--no-launch", env=channel_server.env)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    (install_dir / "data/level1.dat").write_text("LEVEL OF 1.0.0")
    manifest = json.loads((folder / "manifest.json").read_text())
    manifest["published_at"] = "2025-01-01T00:00:00Z"
    (folder / "manifest.json").write_text(json.dumps(manifest))
    before = published_tree(install_dir)

    result = updater.run(*args, "verify", "--repair", env=channel_server.env)
    assert result.returncode == 1
    assert result.stderr == ("Error: Manifest signature verification failed for channel ptr\n\nCaused by:\n"
                             "    no built-in key of the channel verifies the signature\n")
    assert messages_after_header(result) == [
        "INFO Verifying installed files against version 1.0.0...", "WARN Modified: data/level1.dat",
        "WARN 1 of 3 entries differ from version 1.0.0", "INFO Checking for updates..."]
    assert published_tree(install_dir) == before
