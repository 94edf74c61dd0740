"""Delta updates end to end: versions packed by the real `bm-publish` (which writes a delta package
from the channel's previous version beside each full package), served by nginx over TLS, applied
by the real bm-updater. The delta must give exactly the tree the full package gives, leave the
unchanged files alone, fall back to the full package whenever the delta does not fit the
installation, and survive a kill anywhere."""
import hashlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import tarfile

import pytest

from fixtures.channel import sha256_hex
from fixtures.client import CLIENT
from fixtures.install_state import read_state
from fixtures.log_lines import log_messages
from fixtures.publisher import bm_publish
from fixtures.updater import updater_path
from fixtures.window import window_update_log

PROTECTED = {".backup", ".staging", "update-state.json"}
SEGMENT = 8 << 20  # the publisher's default patch segment


class Link(str):
    """A symbolic link's text in a tree description."""


def game(version, big=True):
    """One version of the game: {path: bytes, (bytes, mode) or Link}. Between 1.0.0 and 2.0.0 files
    change a little (patches), change whole, lose their content, keep it with another mode, stay, go
    (a folder too) and come; a link changes its target."""
    rng = random.Random(15)
    changed, same, big_file = rng.randbytes(256 << 10), rng.randbytes(64 << 10), rng.randbytes(SEGMENT + (1 << 20))
    new = version != "1.0.0"
    if new:  # a few bytes in the middle, and in each segment of the big file
        changed = changed[:1000] + b"patched" + changed[1007:]
        big_file = b"".join([big_file[:4096], b"X" * 64, big_file[4160:SEGMENT + 4096], b"Y" * 64,
                             big_file[SEGMENT + 4160:]])
    files = {"Brindlemar": (CLIENT, 0o755), "data/level1.dat": f"level of {version}".encode(),
             "data/changed.bin": changed, "data/same.bin": same, "data/empty.txt": b"",
             "data/tool.sh": (b"#!/bin/sh\nexit 0\n", 0o755 if new else 0o644),
             "data/emptied.txt": b"" if new else b"text that goes",
             "current": Link("data/added.txt" if new else "data/level1.dat")}
    if big:
        files["data/big.bin"] = big_file
    if new:
        files.update({"data/added.txt": b"new in 2", "new/deep/file.txt": b"deep"})
    else:
        files.update({"data/removed.txt": b"gone in 2", "old/only.txt": b"a folder that goes"})
    if version == "0.9.0":
        files = {"Brindlemar": (CLIENT, 0o755), "data/level1.dat": b"level of 0.9.0"}
    return files


def write_game(root, files):
    for name, value in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(value, Link):
            os.symlink(value, path)
            continue
        data, mode = value if isinstance(value, tuple) else (value, 0o644)
        path.write_bytes(data)
        path.chmod(mode)


def publish(server, tmp_path, version, **game_options):
    """Packs the version into the dev channel; the publisher adds the delta from the one before."""
    source = tmp_path / f"source-{version}"
    write_game(source, game(version, **game_options))
    bm_publish("pack", "--input", source, "--version", version, "--build-number", 1, "--channel", "dev",
               "--out", server.folder("dev"), "--level", 3)
    return json.loads((server.folder("dev") / "manifest.json").read_text())


def picture(root):
    """relative path -> (sha256, mode) of a file, ("->", target) of a link, "<dir>"; protected names
    and the window's log left out."""
    found = {}
    for folder, directories, files in os.walk(root):
        relative_folder = os.path.relpath(folder, root)
        if relative_folder == ".":
            directories[:] = [d for d in directories if d not in PROTECTED]
            files = [f for f in files if f not in PROTECTED | {"updater.log"}]
        for name in directories + files:
            path = os.path.join(folder, name)
            key = os.path.normpath(os.path.join(relative_folder, name))
            if os.path.islink(path):
                found[key] = ("->", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = "<dir>"
            else:
                with open(path, "rb") as stream:
                    found[key] = (hashlib.sha256(stream.read()).hexdigest()[:16], os.stat(path).st_mode & 0o7777)
    return found


def run_updater(updater, server, install, *args, env=None, binary=None):
    command = [str(binary or updater.path), "--install-dir", str(install), *map(str, args)]
    return subprocess.run(command, env={**updater.env, **server.env, **(env or {})}, capture_output=True,
                          text=True, timeout=300)


def private_updater(tmp_path, name):
    """A copy of the updater of its own, so a run killed mid-way harms only itself."""
    binary = tmp_path / name / "bm-updater"
    binary.parent.mkdir()
    shutil.copyfile(updater_path(), binary)
    binary.chmod(0o755)
    return binary


def clean_install(updater, server, tmp_path):
    """The published version installed from scratch by the full package."""
    clean = tmp_path / "clean"
    result = run_updater(updater, server, clean, "update", "--no-launch",
                         binary=private_updater(tmp_path, "clean-bin"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert not any(line.startswith("INFO Downloading delta") for line in log_messages(result.stdout))
    return picture(clean)


def delta_entry(manifest):
    deltas = manifest["files"][0]["deltas"]
    assert [delta["from_version"] for delta in deltas] == ["1.0.0"]
    return deltas[0]


def read_delta(path):
    """The delta package's members, in order: [(name, bytes)]."""
    raw = subprocess.run(["zstd", "-dc", str(path)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as archive:
        return [(member.name, archive.extractfile(member).read()) for member in archive.getmembers()]


def write_delta(path, members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    subprocess.run(["zstd", "-q", "-f", "-o", str(path)], input=buffer.getvalue(), check=True)


def replace_delta(server, manifest, members):
    """Rewrites the served delta and gives the manifest its new digest and size."""
    entry = delta_entry(manifest)
    path = server.folder("dev") / entry["url"]
    write_delta(path, members)
    entry.update(sha256=sha256_hex(path), size_bytes=path.stat().st_size)
    (server.folder("dev") / "manifest.json").write_text(json.dumps(manifest))


class Scene:
    """1.0.0 installed over 0.9.0 (so .backup holds 0.9.0), 2.0.0 published with its delta."""

    def __init__(self, updater, server, tmp_path, big=True):
        self.updater, self.server, self.tmp_path = updater, server, tmp_path
        self.install = tmp_path / "install"
        self.binary = private_updater(tmp_path, "bin")
        self.trees = {}
        for version in ("0.9.0", "1.0.0"):
            publish(server, tmp_path, version, big=big)
            installed = self.run("update", "--no-launch")
            assert installed.returncode == 0, installed.stdout + installed.stderr
            self.trees[version] = picture(self.install)
        self.manifest = publish(server, tmp_path, "2.0.0", big=big)
        self.delta = delta_entry(self.manifest)

    def run(self, *args, env=None):
        return run_updater(self.updater, self.server, self.install, *args, env=env, binary=self.binary)

    def delta_line(self):
        return f"INFO Downloading delta from 1.0.0 ({self.delta['size_bytes']} bytes)..."


def full_download_lines(messages):
    return [line for line in messages if line.startswith("INFO Downloading brindlemar-2.0.0")]


def test_a_delta_update_gives_exactly_the_new_tree_and_leaves_unchanged_files_alone(
        updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    served_package = channel_server.folder("dev") / scene.manifest["files"][0]["url"]
    assert scene.delta["size_bytes"] < served_package.stat().st_size / 4
    unchanged = ["Brindlemar", "data/same.bin", "data/empty.txt", "data/tool.sh"]
    inodes = {name: os.lstat(scene.install / name).st_ino for name in unchanged}
    clean = clean_install(updater, channel_server, tmp_path)

    result = scene.run("update", "--no-launch")
    assert result.returncode == 0, result.stdout + result.stderr
    messages = log_messages(result.stdout)
    assert scene.delta_line() in messages, messages
    assert "INFO Verifying package integrity..." in messages
    assert not full_download_lines(messages) and not any(line.startswith("WARN Delta") for line in messages), messages
    updated = picture(scene.install)
    assert updated == clean
    # What the new version says, spelt out for the cases that matter most.
    assert updated["current"] == ("->", "data/added.txt") and updated["data/tool.sh"][1] == 0o755
    assert (scene.install / "data/emptied.txt").stat().st_size == 0
    assert not (scene.install / "old").exists() and not (scene.install / "data/removed.txt").exists()
    assert {name: os.lstat(scene.install / name).st_ino for name in unchanged} == inodes
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]
    assert read_state(scene.install)["status"] == "pending"
    assert not (scene.install / ".staging").exists()
    # The new version's file list came with the delta, and the tree matches it.
    verified = scene.run("verify")
    assert verified.returncode == 0, verified.stdout + verified.stderr

    rollback = scene.run("rollback")
    assert rollback.returncode == 0, rollback.stdout + rollback.stderr
    assert picture(scene.install) == scene.trees["1.0.0"]


def corrupt_patch(scene):
    """The delta rewritten with one patch's bytes damaged, the manifest naming the damaged file."""
    members = read_delta(channel_folder(scene) / scene.delta["url"])
    description = json.loads(members[0][1])
    patched = next(entry for entry in description["entries"]
                   if entry.get("source") == "patch" and entry["path"] == "data/changed.bin")
    damaged = []
    for name, data in members:
        if name == patched["data"]:
            middle = len(data) // 2
            data = data[:middle] + bytes(b ^ 0x5A for b in data[middle:middle + 16]) + data[middle + 16:]
        damaged.append((name, data))
    replace_delta(scene.server, scene.manifest, damaged)


def channel_folder(scene):
    return scene.server.folder("dev")


def edit_base_file(scene):
    """The player's own edit of a file the delta patches: same size, other bytes."""
    path = scene.install / "data/changed.bin"
    data = path.read_bytes()
    path.write_bytes(data[:10] + b"player" + data[16:])


def unknown_member(scene):
    members = read_delta(channel_folder(scene) / scene.delta["url"])
    replace_delta(scene.server, scene.manifest, members + [("data/999999", b"stray")])


def escaping_path(scene):
    members = read_delta(channel_folder(scene) / scene.delta["url"])
    description = json.loads(members[0][1])
    description["removed"].append("data/../../outside.txt")
    replace_delta(scene.server, scene.manifest, [(members[0][0], json.dumps(description).encode()), *members[1:]])


def protected_name(scene):
    members = read_delta(channel_folder(scene) / scene.delta["url"])
    description = json.loads(members[0][1])
    description["removed"].append(".backup")
    replace_delta(scene.server, scene.manifest, [(members[0][0], json.dumps(description).encode()), *members[1:]])


def base_file_is_a_link(scene):
    """The same bytes, but through a link to a file outside the installation."""
    path = scene.install / "data/changed.bin"
    outside = scene.tmp_path / "outside.bin"
    outside.write_bytes(path.read_bytes())
    path.unlink()
    path.symlink_to(outside)


def wrong_digest(scene):
    """The served delta is not the file the manifest describes (same size, other bytes)."""
    path = channel_folder(scene) / scene.delta["url"]
    data = bytearray(path.read_bytes())
    data[-8] ^= 0xFF
    path.write_bytes(bytes(data))


# (what spoils the delta, the reason the WARN gives)
FALLBACK_TABLE = [
    (edit_base_file, "installed file data/changed.bin is not the one the patch was made against"),
    (corrupt_patch, "data/changed.bin"),
    (unknown_member, "the delta package holds an unexpected member data/999999"),
    (escaping_path, "bm-delta.json: "),
    (protected_name, ".backup is one of the installation's own names"),
    (base_file_is_a_link, "installed file data/changed.bin: Too many levels of symbolic links"),
    (wrong_digest, "the delta package's SHA-256 does not match the manifest: SHA-256 mismatch"),
]


@pytest.mark.parametrize("spoil,reason", FALLBACK_TABLE, ids=[row[0].__name__ for row in FALLBACK_TABLE])
def test_a_delta_that_does_not_fit_falls_back_to_the_full_package(updater, channel_server, tmp_path, spoil, reason):
    scene = Scene(updater, channel_server, tmp_path, big=False)
    clean = clean_install(updater, channel_server, tmp_path)
    spoil(scene)
    result = scene.run("update", "--no-launch")
    assert result.returncode == 0, result.stdout + result.stderr
    messages = log_messages(result.stdout)
    warnings = [line for line in messages if line.startswith("WARN Delta")]
    assert len(warnings) == 1 and warnings[0].startswith("WARN Delta update not possible ("), warnings
    assert reason in warnings[0] and warnings[0].endswith("); downloading the full package"), warnings
    assert messages.index(warnings[0]) < messages.index(full_download_lines(messages)[0])
    # Exactly the new version: what the old file list named and the new one drops is gone too.
    assert picture(scene.install) == clean
    outside = scene.tmp_path / "outside.bin"
    if outside.exists():  # a file outside the installation is never written
        assert hashlib.sha256(outside.read_bytes()).hexdigest()[:16] == scene.trees["1.0.0"]["data/changed.bin"][0]
    assert read_state(scene.install)["status"] == "pending"
    assert not (scene.install / ".staging").exists()


def test_the_window_takes_the_delta_too(updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path, big=False)
    clean = clean_install(updater, channel_server, tmp_path)
    updater.path = scene.binary
    messages = window_update_log(updater, scene.install, channel_server.env)
    assert scene.delta_line() in messages, messages
    assert not full_download_lines(messages)
    # The window saves the fetched manifest as the local one.
    updated = picture(scene.install)
    assert updated.pop("manifest.json") and clean.pop("manifest.json")
    assert updated == clean
    assert json.loads((scene.install / "manifest.json").read_text()) == scene.manifest
    assert read_state(scene.install)["status"] == "pending"


def placements(scene):
    """How many times the delta's placement passes its kill point: each built file and link, then
    bm-files.json and manifest.json."""
    description = json.loads(read_delta(channel_folder(scene) / scene.delta["url"])[0][1])
    entries = [entry for entry in description["entries"]
               if entry["type"] == "link" or (entry["type"] == "file" and entry.get("source") != "unchanged")]
    return len(entries) + 1


# Kill points on the delta path: (kill point, what `rollback` gives afterwards: None where it
# refuses, the backup being brought up to date under another name and the installation, not yet
# touched, the only whole tree). A placement count is resolved against the delta: the first,
# about half, all but manifest.json, all.
KILL_TABLE = [
    ("download:1", "0.9.0"),          # the delta partly downloaded
    ("delta-built:2", "0.9.0"),       # files being built in staging; the installation untouched
    ("backup-synced", None),          # the new backup complete but not yet in place
    ("delta-place:1", "1.0.0"),
    ("delta-place:half", "1.0.0"),
    ("delta-place:all-but-1", "1.0.0"),
    ("delta-place:all", "1.0.0"),
    ("durable", "1.0.0"),
    ("pending-saved", "1.0.0"),
]


def kill_point(scene, point):
    name, _, count = point.partition(":")
    total = placements(scene) if name == "delta-place" else 0
    counts = {"half": total // 2, "all-but-1": total - 1, "all": total}
    return f"{name}:{counts.get(count, count)}" if count else name


@pytest.mark.parametrize("point,rolled_back", KILL_TABLE, ids=[row[0] for row in KILL_TABLE])
def test_a_delta_update_killed_anywhere_rolls_back_or_finishes_exactly(
        updater, channel_server, tmp_path, point, rolled_back):
    scene = Scene(updater, channel_server, tmp_path, big=False)
    clean = clean_install(updater, channel_server, tmp_path)
    killed = scene.run("update", "--no-launch", env={"BM_KILL_AT": kill_point(scene, point)})
    if killed.returncode == 0:
        pytest.skip("this build has no kill points (configure with -DBM_TEST_SEAMS=ON)")
    assert killed.returncode == -signal.SIGKILL, (point, killed.stdout, killed.stderr)
    assert scene.delta_line() in log_messages(killed.stdout)
    saved = tmp_path / "after-kill"
    shutil.copytree(scene.install, saved, symlinks=True)

    rollback = scene.run("rollback")
    if rolled_back is None:
        assert (rollback.returncode, rollback.stderr) == (1, "Error: No backup available for rollback\n")
        assert picture(scene.install) == scene.trees["1.0.0"]
    else:
        assert rollback.returncode == 0, rollback.stdout + rollback.stderr
        assert picture(scene.install) == scene.trees[rolled_back]

    shutil.rmtree(scene.install)
    shutil.copytree(saved, scene.install, symlinks=True)
    interrupted_apply = read_state(scene.install)["status"] == "applying"
    again = scene.run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    messages = log_messages(again.stdout)
    restoring = "WARN Previous update to 2.0.0 was interrupted; restoring 1.0.0 before its delta is applied again"
    assert (restoring in messages) == (interrupted_apply and rolled_back == "1.0.0"), messages
    assert not full_download_lines(messages), messages
    assert picture(scene.install) == clean
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]
    assert read_state(scene.install)["status"] == "pending"


def test_a_full_package_update_removes_what_the_new_version_drops_and_keeps_the_players_files(
        updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path, big=False)
    (scene.install / "old" / "save.dat").write_bytes(b"the player's own")
    before = picture(scene.install)
    del scene.manifest["files"][0]["deltas"]  # an older channel: the full package only
    (channel_server.folder("dev") / "manifest.json").write_text(json.dumps(scene.manifest))
    clean = clean_install(updater, channel_server, tmp_path)

    result = scene.run("update", "--no-launch")
    assert result.returncode == 0, result.stdout + result.stderr
    assert full_download_lines(log_messages(result.stdout))
    updated = picture(scene.install)
    # The dropped file went; the folder stays for the file no version names.
    assert {path: value for path, value in updated.items() if path not in {"old", "old/save.dat"}} == clean
    assert (scene.install / "old" / "save.dat").read_bytes() == b"the player's own"
    rolled_back = scene.run("rollback")
    assert rolled_back.returncode == 0, rolled_back.stdout + rolled_back.stderr
    assert picture(scene.install) == before
