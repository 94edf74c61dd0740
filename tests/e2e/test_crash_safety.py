"""An update killed anywhere (SIGKILL at a named step of a test build) or stopped by a full disk
never leaves a broken game: `rollback` afterwards gives back a complete earlier tree or refuses,
and one more `update --no-launch` finishes the job. Against nginx over TLS, with packages made by
real tools; the updater run is a private copy, so that a self-update harms nothing."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import updater_path
from fixtures.client import player_files
from fixtures.install_state import read_state
from fixtures.packages import File, Symlink, make_package
from fixtures.channel import sha256_hex

PROTECTED = {".backup", ".staging", "update-state.json"}
ITEM4 = "an interrupted apply is finished from the staged package only once runs resume `applying`"


def picture(root):
    """relative path -> digest of the contents, "<dir>" or "-> target"; protected names left out."""
    found = {}
    for folder, directories, files in os.walk(root):
        relative_folder = os.path.relpath(folder, root)
        if relative_folder == ".":
            directories[:] = [d for d in directories if d not in PROTECTED]
            files = [f for f in files if f not in PROTECTED]
        for name in directories + files:
            path = os.path.join(folder, name)
            key = os.path.normpath(os.path.join(relative_folder, name))
            if os.path.islink(path):
                found[key] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[key] = "<dir>"
            else:
                with open(path, "rb") as stream:
                    found[key] = hashlib.sha256(stream.read()).hexdigest()[:16]
    return found


def as_file(name, value):
    data, mode = value if isinstance(value, tuple) else (value, 0o644)
    return File(name, data.encode() if isinstance(data, str) else data, mode=mode)


def version_entries(version, big=0, updater=None, manifest_first=False):
    """A package's entries: the client, twenty data files, optionally a large incompressible file
    and an updater, and manifest.json first or last."""
    files = player_files(version, {f"data/part{i:02}.dat": f"part {i} of {version}" for i in range(20)})
    manifest = as_file("manifest.json", files.pop("manifest.json"))
    entries = [as_file(name, value) for name, value in files.items()]
    if big:
        entries.append(File("data/big.bin", os.urandom(big)))
    if updater is not None:
        entries.append(File("bm-updater", updater, mode=0o755))
    return [manifest, *entries] if manifest_first else [*entries, manifest]


def publish_entries(server, version, entries, unpacked_size_bytes=None):
    """Publishes a package holding exactly these entries, in this order."""
    folder = server.folder("dev")
    url = f"brindlemar-{version}-linux-x64.tar.zst"
    package = make_package(entries, folder / url)
    manifest = {"version": version, "channel": "dev", "build_number": 1,
                "published_at": "2025-03-01T10:00:00Z",
                "files": [{"platform": "linux-x64", "available": True, "url": url,
                           "sha256": sha256_hex(package), "size_bytes": package.stat().st_size}]}
    if unpacked_size_bytes is not None:
        manifest["files"][0]["unpacked_size_bytes"] = unpacked_size_bytes
    (folder / "manifest.json").write_text(json.dumps(manifest))


class Scene:
    """0.9.0 then 1.0.0 installed (so .backup holds 0.9.0), 2.0.0 published next."""

    def __init__(self, updater, server, tmp_path):
        self.updater, self.server = updater, server
        self.install = tmp_path / "install"
        self.binary = tmp_path / "bin" / "bm-updater"
        self.binary.parent.mkdir()
        shutil.copyfile(updater_path(), self.binary)
        self.binary.chmod(0o755)
        updater.path = self.binary
        self.trees = {}
        for version in ("0.9.0", "1.0.0"):
            publish_entries(server, version, version_entries(version))
            result = self.run("update", "--no-launch")
            assert result.returncode == 0, result.stdout + result.stderr
            self.trees[version] = picture(self.install)

    def run(self, *args, env=None):
        return self.updater.run("--install-dir", self.install, *args,
                                env={**self.server.env, **(env or {})})

    def killed_update(self, point):
        result = self.run("update", "--no-launch", env={"BM_KILL_AT": point})
        if result.returncode == 0:
            pytest.skip("this build has no kill points (configure with -DBM_TEST_SEAMS=ON)")
        assert result.returncode == -signal.SIGKILL, (point, result.stdout, result.stderr)


# (kill point, package with manifest.json first, a large file, an updater, what `rollback` gives,
#  whether one more update converges without finishing the interrupted apply)
KILL_TABLE = [
    ("download:3", False, 3 << 20, False, "0.9.0", True),
    ("copy:4", False, 0, False, "0.9.0", True),
    ("backup-synced", False, 0, False, "0.9.0", True),
    ("extract:1", True, 0, False, "1.0.0", False),
    ("extract:1", False, 0, False, "1.0.0", False),
    ("extract:20", True, 0, False, "1.0.0", False),
    ("extract:20", False, 0, False, "1.0.0", False),
    ("self-update", False, 0, True, "1.0.0", False),
    ("durable", True, 0, False, "1.0.0", False),
]


def kill_rows(mark_unfinished=False):
    for point, first, big, updater, rolled_back, converges in KILL_TABLE:
        label = f"{point}-manifest-{'first' if first else 'last'}"
        marks = [pytest.mark.xfail(reason=ITEM4, strict=False)] if mark_unfinished and not converges else []
        yield pytest.param(point, first, big, updater, rolled_back, id=label, marks=marks)


def new_version_entries(scene, manifest_first, big, with_updater):
    updater_bytes = None
    if with_updater:  # still a working updater, but different bytes: the running one gets replaced
        updater_bytes = scene.binary.read_bytes() + b"\n# 2.0.0\n"
    return version_entries("2.0.0", big=big, updater=updater_bytes, manifest_first=manifest_first)


@pytest.mark.parametrize("point,manifest_first,big,with_updater,rolled_back", list(kill_rows()))
def test_rollback_after_a_kill_gives_a_complete_earlier_tree(
        updater, channel_server, tmp_path, point, manifest_first, big, with_updater, rolled_back):
    scene = Scene(updater, channel_server, tmp_path)
    publish_entries(channel_server, "2.0.0", new_version_entries(scene, manifest_first, big, with_updater))
    scene.killed_update(point)
    rollback = scene.run("rollback")
    assert rollback.returncode == 0, rollback.stdout + rollback.stderr
    assert picture(scene.install) == scene.trees[rolled_back]


@pytest.mark.parametrize("point,manifest_first,big,with_updater,rolled_back",
                         list(kill_rows(mark_unfinished=True)))
def test_the_next_update_after_a_kill_converges(
        updater, channel_server, tmp_path, point, manifest_first, big, with_updater, rolled_back):
    scene = Scene(updater, channel_server, tmp_path)
    entries = new_version_entries(scene, manifest_first, big, with_updater)
    publish_entries(channel_server, "2.0.0", entries)
    scene.killed_update(point)
    again = scene.run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    clean = tmp_path / "clean"  # what 2.0.0 installed without interruption gives
    assert updater.run("--install-dir", clean, "update", "--no-launch",
                       env=channel_server.env).returncode == 0
    assert picture(scene.install) == picture(clean)
    assert read_state(scene.install)["status"] == "pending"
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]


def test_a_killed_rollback_is_finished_by_the_next(updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    killed = scene.run("rollback", env={"BM_KILL_AT": "copy:5"})
    if killed.returncode == 0:
        pytest.skip("this build has no kill points (configure with -DBM_TEST_SEAMS=ON)")
    assert killed.returncode == -signal.SIGKILL
    # Cut short, the tree claims no version: the manifest comes back last.
    assert not (scene.install / "manifest.json").exists()
    again = scene.run("rollback")
    assert again.returncode == 0, again.stdout + again.stderr
    assert picture(scene.install) == scene.trees["0.9.0"]


def test_stale_self_update_temporaries_are_removed_by_the_next_self_update(
        updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    entries = new_version_entries(scene, False, 0, True)
    publish_entries(channel_server, "2.0.0", entries)
    scene.killed_update("self-update")
    leftovers = [p for p in scene.binary.parent.iterdir() if p.name.startswith(".bm-updater.__temp__")]
    assert len(leftovers) == 1
    old = time.time() - 3600
    os.utime(leftovers[0], (old, old))
    young = scene.binary.parent / ".bm-updater.__temp__Young1"
    young.write_bytes(b"another updater's replacement in progress")
    os.utime(young, (time.time() + 60, time.time() + 60))
    publish_entries(channel_server, "3.0.0", [*version_entries("3.0.0"),
                                              File("bm-updater", scene.binary.read_bytes() + b"3", mode=0o755)])
    result = scene.run("update", "--no-launch")
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(p.name for p in scene.binary.parent.iterdir()) == [young.name, "bm-updater"]


def test_a_link_out_of_the_installation_stays_a_link_in_backup_and_rollback(
        updater, channel_server, tmp_path):
    outside = tmp_path / "outside"
    (outside / "big").mkdir(parents=True)
    (outside / "big" / "never-copied.bin").write_bytes(b"x" * 1000)
    publish_entries(channel_server, "1.0.0", [*version_entries("1.0.0"), Symlink("ext", str(outside))])
    install = tmp_path / "install"
    env = {**channel_server.env}
    assert updater.run("--install-dir", install, "update", "--no-launch", env=env).returncode == 0
    publish_entries(channel_server, "2.0.0", version_entries("2.0.0"))
    assert updater.run("--install-dir", install, "update", "--no-launch", env=env).returncode == 0
    backup = install / ".backup"
    assert (backup / "ext").is_symlink() and os.readlink(backup / "ext") == str(outside)
    (install / "ext").unlink()  # 2.0.0 does not ship it; the rollback brings it back as a link
    rolled = updater.run("--install-dir", install, "rollback", env=env)
    assert rolled.returncode == 0, rolled.stdout + rolled.stderr
    assert (install / "ext").is_symlink() and os.readlink(install / "ext") == str(outside)
    assert sorted(os.listdir(outside / "big")) == ["never-copied.bin"]


# (step that meets the full disk, big file in 1.0.0, big file in 2.0.0, bytes left free before
#  the update to 2.0.0, the unpacked size the manifest claims, the error's start). The disk-space
# check refuses a step that cannot fit before it writes anything; a publisher that understates
# the unpacked size lets the extraction meet the full disk half-way, which must be safe as well.
DISK_FULL_TABLE = [
    ("download", 0, 8 << 20, 4 << 20, None, "Error: Not enough disk space in {install}/.staging: "),
    ("backup", 2 << 20, 0, 1 << 20, None, "Error: Not enough disk space in {install}: "),
    ("extraction", 0, 4 << 20, 6 << 20, None, "Error: Not enough disk space in {install}: "),
    ("extraction-understated", 0, 4 << 20, 6 << 20, 1, "Error: Failed to extract: "),
]


@pytest.fixture
def small_disk(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24M", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a small tmpfs is not allowed here (the tests need root)")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


@pytest.mark.parametrize("step,old_big,new_big,left_free,unpacked,error", DISK_FULL_TABLE,
                         ids=[r[0] for r in DISK_FULL_TABLE])
def test_a_full_disk_leaves_the_old_installation_usable_and_the_next_run_converges(
        updater, channel_server, small_disk, tmp_path, step, old_big, new_big, left_free, unpacked,
        error):
    install = small_disk / "install"

    def run(*args):
        return updater.run("--install-dir", install, *args, env=channel_server.env)

    publish_entries(channel_server, "1.0.0", version_entries("1.0.0", big=old_big))
    assert run("update", "--no-launch").returncode == 0
    old_tree = picture(install)
    publish_entries(channel_server, "2.0.0", version_entries("2.0.0", big=new_big), unpacked)
    filler = small_disk / "filler"
    disk = os.statvfs(small_disk)
    filler.write_bytes(b"\0" * max(0, disk.f_bavail * disk.f_frsize - left_free))
    full = run("update", "--no-launch")
    assert full.returncode == 1
    assert full.stderr.startswith(error.format(install=install)), full.stderr
    assert str(install) in full.stderr  # the path it concerns
    if step == "extraction-understated":
        assert "No space left on device" in full.stderr, full.stderr
        rolled = run("rollback")
        assert rolled.returncode == 0, rolled.stdout + rolled.stderr
    assert picture(install) == old_tree
    filler.unlink()
    again = run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    assert read_state(install)["status"] == "pending"
    assert picture(install / ".backup") == old_tree
