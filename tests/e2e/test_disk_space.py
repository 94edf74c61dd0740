"""The disk-space check before each large write: an installation on a small tmpfs that cannot hold
the download, the backup, or the unpacked tree is refused before that step writes anything, with
the sizes for people on standard error and the exact bytes in the --json error document."""
import json
import os
import pathlib
import re

import pytest

from fixtures.channel import write_tree
from fixtures.client import player_files
from fixtures.install_state import read_state, state_file, write_state
from fixtures.scratch import small_tmpfs

MESSAGE = re.compile(r"Error: Not enough disk space in (.*): (\d+\.\d) MB needed, (\d+\.\d) MB free\n")


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MB file system: full long before the host's disk is."""
    with small_tmpfs(tmp_path / "disk", "4M") as mount_point:
        yield mount_point


def free_bytes(path: pathlib.Path) -> int:
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def installation_size(install: pathlib.Path) -> int:
    """What a backup copies: every file but the protected names."""
    protected = {".staging", ".backup", "update-state.json"}
    total = 0
    for root, folders, files in os.walk(install):
        folders[:] = [f for f in folders if f not in protected]
        total += sum((pathlib.Path(root) / f).stat().st_size for f in files if f not in protected)
    return total


def game_files(install: pathlib.Path) -> dict:
    """Every file's bytes but the staging area's and the state's."""
    return {str(path.relative_to(install)): path.read_bytes() for path in sorted(install.rglob("*"))
            if path.is_file() and not str(path.relative_to(install)).startswith((".staging", "update-state.json"))}


def refused(result) -> dict:
    """The --json error document, after checking that standard error says the same for people."""
    assert result.returncode == 1
    # The unsigned dev manifest's warning comes first, as --quiet keeps warnings.
    document = json.loads(result.stdout[result.stdout.index("{"):])
    match = MESSAGE.fullmatch(result.stderr)
    assert match, result.stderr
    space = document["error"]["disk_space"]
    assert match[1] == space["directory"]
    assert float(match[2]) == pytest.approx(space["needed_bytes"] / 1e6, abs=0.1)
    assert float(match[3]) == pytest.approx(space["free_bytes"] / 1e6, abs=0.1)
    assert document["error"]["message"] == result.stderr[len("Error: "):-1]
    assert document["error"]["causes"] == []
    return space


def install_on(disk: pathlib.Path, big_file_bytes: int = 0) -> pathlib.Path:
    install = disk / "install"
    extra = {"data/big.dat": os.urandom(big_file_bytes)} if big_file_bytes else {}
    write_tree(install, player_files("1.0.0", extra))
    write_state(install, status="success", new_version="1.0.0", old_version="0.9.0",
                applied_at="2025-03-01T10:00:00Z", startup_attempts=0)
    return install


def update(updater, server, install):
    return updater.run("--quiet", "--json", "--install-dir", install, "update", "--no-launch",
                       env=server.env)


def test_download_larger_than_the_free_space_is_not_started(updater, channel_server, publish, small_disk):
    published = publish("dev", "2.0.0", player_files("2.0.0", {"data/big.dat": os.urandom(5_000_000)}))
    install = install_on(small_disk)
    files, state, free = game_files(install), state_file(install).read_bytes(), free_bytes(small_disk)
    space = refused(update(updater, channel_server, install))
    assert space == {"directory": f"{install}/.staging", "needed_bytes": published.package.stat().st_size,
                     "free_bytes": free}
    assert (game_files(install), state_file(install).read_bytes()) == (files, state)
    assert not (install / ".staging").exists()


def test_backup_larger_than_the_free_space_is_not_started(updater, channel_server, publish, small_disk):
    publish("dev", "2.0.0", player_files("2.0.0"))
    install = install_on(small_disk, big_file_bytes=2_500_000)
    files, backup_size = game_files(install), installation_size(install)
    space = refused(update(updater, channel_server, install))
    assert (space["directory"], space["needed_bytes"]) == (str(install), backup_size)
    assert space["free_bytes"] < backup_size
    assert game_files(install) == files
    # The state of the finished download: the apply never started.
    assert read_state(install)["status"] == "downloading"


def test_unpacked_tree_larger_than_the_free_space_is_not_started(updater, channel_server, publish,
                                                                 small_disk):
    published = publish("dev", "2.0.0", player_files("2.0.0"))
    published.manifest["files"][0]["unpacked_size_bytes"] = 10_000_000
    (channel_server.folder("dev") / "manifest.json").write_text(json.dumps(published.manifest))
    install = install_on(small_disk)
    files, backup_size = game_files(install), installation_size(install)
    space = refused(update(updater, channel_server, install))
    assert (space["directory"], space["needed_bytes"]) == (str(install), backup_size + 10_000_000)
    assert game_files(install) == files
    assert read_state(install)["status"] == "downloading"


def test_apply_measures_the_package_without_a_staged_manifest(updater, tmp_path, small_disk):
    install = install_on(small_disk)
    staging = tmp_path / "staging"
    staging.mkdir()
    (staging / "game.tar.zst").write_bytes(os.urandom(5_000_000))
    before = (game_files(install), state_file(install).read_bytes())
    result = updater.run("--quiet", "--json", "--install-dir", install, "apply", staging)
    space = refused(result)
    assert (space["directory"], space["needed_bytes"]) == (
        str(install), installation_size(install) + 5_000_000)
    assert (game_files(install), state_file(install).read_bytes()) == before
