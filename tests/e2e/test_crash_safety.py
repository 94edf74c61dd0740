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

from fixtures.scratch import small_tmpfs
from fixtures.updater import updater_path
from fixtures.window import WindowRun, window_update_log, xvfb
from fixtures.client import player_files
from fixtures.install_state import read_state
from fixtures.log_lines import log_messages
from fixtures.packages import File, Symlink, make_package
from fixtures.channel import sha256_hex

PROTECTED = {".backup", ".staging", "update-state.json"}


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


# Atomic renames in the console flow: the start counted while pending, then the downloading,
# applying and pending state saves.
# (kill point, package with manifest.json first, a large file, an updater, what `rollback` gives:
#  None where it refuses, because the backup was being brought up to date under another name and
#  the installation, not yet touched, is the only whole tree)
KILL_TABLE = [
    ("download:3", False, 3 << 20, False, "0.9.0"),
    ("backup-moved", False, 0, False, None),
    ("copy:4", False, 0, False, None),
    ("backup-synced", False, 0, False, None),
    ("extract:1", True, 0, False, "1.0.0"),
    ("extract:1", False, 0, False, "1.0.0"),
    ("extract:20", True, 0, False, "1.0.0"),
    ("extract:20", False, 0, False, "1.0.0"),
    ("self-update", False, 0, True, "1.0.0"),
    ("durable", True, 0, False, "1.0.0"),
    ("atomic-rename:4", False, 0, False, "1.0.0"),
    ("pending-saved", False, 0, False, "1.0.0"),
]
KILL_IDS = [f"{row[0]}-manifest-{'first' if row[1] else 'last'}" for row in KILL_TABLE]


def new_version_entries(scene, manifest_first, big, with_updater):
    updater_bytes = None
    if with_updater:  # still a working updater, but different bytes: the running one gets replaced
        updater_bytes = scene.binary.read_bytes() + b"\n# 2.0.0\n"
    return version_entries("2.0.0", big=big, updater=updater_bytes, manifest_first=manifest_first)


@pytest.mark.parametrize("point,manifest_first,big,with_updater,rolled_back", KILL_TABLE, ids=KILL_IDS)
def test_rollback_after_a_kill_gives_a_complete_earlier_tree(
        updater, channel_server, tmp_path, point, manifest_first, big, with_updater, rolled_back):
    scene = Scene(updater, channel_server, tmp_path)
    publish_entries(channel_server, "2.0.0", new_version_entries(scene, manifest_first, big, with_updater))
    scene.killed_update(point)
    rollback = scene.run("rollback")
    if rolled_back is None:
        assert (rollback.returncode, rollback.stderr) == (1, "Error: No backup available for rollback\n")
        assert picture(scene.install) == scene.trees["1.0.0"]
        return
    assert rollback.returncode == 0, rollback.stdout + rollback.stderr
    assert picture(scene.install) == scene.trees[rolled_back]


def install_clean(updater, server, tmp_path):
    """What the published version gives, installed without interruption, by an updater copy of its
    own (a self-update must not change the one the scene runs)."""
    clean, binary = tmp_path / "clean", tmp_path / "clean-bin" / "bm-updater"
    binary.parent.mkdir()
    shutil.copyfile(updater_path(), binary)
    binary.chmod(0o755)
    result = subprocess.run([str(binary), "--install-dir", str(clean), "update", "--no-launch"],
                            env={**updater.env, **server.env}, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return picture(clean)


def served_package(server, version):
    return server.folder("dev") / f"brindlemar-{version}-linux-x64.tar.zst"


@pytest.mark.parametrize("point,manifest_first,big,with_updater,rolled_back", KILL_TABLE, ids=KILL_IDS)
def test_the_next_update_after_a_kill_converges(
        updater, channel_server, tmp_path, point, manifest_first, big, with_updater, rolled_back):
    scene = Scene(updater, channel_server, tmp_path)
    publish_entries(channel_server, "2.0.0", new_version_entries(scene, manifest_first, big, with_updater))
    clean = install_clean(updater, channel_server, tmp_path)
    scene.killed_update(point)
    interrupted_apply = read_state(scene.install)["status"] == "applying"
    if interrupted_apply:  # the verified package in staging is all the next run may use
        served_package(channel_server, "2.0.0").unlink()
    again = scene.run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    finishing = "WARN Previous update to 2.0.0 was interrupted; finishing it"
    assert (finishing in log_messages(again.stdout)) == interrupted_apply, again.stdout
    assert picture(scene.install) == clean
    assert read_state(scene.install)["status"] == "pending"
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]


def kill_during_extraction(scene, server):
    publish_entries(server, "2.0.0", version_entries("2.0.0"))
    scene.killed_update("extract:20")
    assert read_state(scene.install)["status"] == "applying"


# (what became of the interrupted apply's package, the version the server offers next)
GONE_TABLE = [
    ("staging-removed", "2.0.0"),
    ("server-moved-on", "3.0.0"),
]


@pytest.mark.parametrize("gone,offered", GONE_TABLE, ids=[row[0] for row in GONE_TABLE])
def test_an_interrupted_apply_without_its_package_restores_the_backup_then_updates(
        updater, channel_server, tmp_path, gone, offered):
    scene = Scene(updater, channel_server, tmp_path)
    kill_during_extraction(scene, channel_server)
    if gone == "staging-removed":
        shutil.rmtree(scene.install / ".staging")
    else:
        publish_entries(channel_server, offered, version_entries(offered))
    clean = install_clean(updater, channel_server, tmp_path)
    again = scene.run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    messages = log_messages(again.stdout)
    assert ("WARN Previous update to 2.0.0 was interrupted and its package is gone; restoring 1.0.0 "
            "first") in messages
    assert f"INFO Updating: 1.0.0 -> {offered}" in messages
    assert picture(scene.install) == clean
    state = read_state(scene.install)
    assert (state["status"], state["old_version"], state["new_version"]) == ("pending", "1.0.0", offered)
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]


def test_apply_after_an_interrupted_apply_keeps_its_backup(updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    kill_during_extraction(scene, channel_server)
    clean = install_clean(updater, channel_server, tmp_path)
    staged = scene.install / ".staging"
    applied = scene.run("apply", staged)
    assert applied.returncode == 0, applied.stdout + applied.stderr
    messages = log_messages(applied.stdout)
    assert "WARN Previous apply was interrupted; finishing it" in messages
    assert "INFO Keeping the backup of the interrupted update" in messages
    assert "INFO Creating backup..." not in messages
    assert picture(scene.install) == clean
    assert read_state(scene.install)["status"] == "pending"
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]
    assert not staged.exists()


def test_the_window_finishes_an_interrupted_apply_from_its_staged_package(
        updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    kill_during_extraction(scene, channel_server)
    clean = install_clean(updater, channel_server, tmp_path)
    remote = json.loads((channel_server.folder("dev") / "manifest.json").read_text())
    served_package(channel_server, "2.0.0").unlink()
    messages = window_update_log(updater, scene.install, channel_server.env)
    assert "WARN Previous update to 2.0.0 was interrupted; finishing it" in messages
    assert "INFO Keeping the backup of the interrupted update" in messages
    # The worker saves the fetched manifest as the local one and keeps its log beside the game.
    finished = picture(scene.install)
    assert finished.pop("updater.log") and finished.pop("manifest.json")
    assert finished == {key: value for key, value in clean.items() if key != "manifest.json"}
    assert json.loads((scene.install / "manifest.json").read_text()) == remote
    assert read_state(scene.install)["status"] == "pending"
    assert picture(scene.install / ".backup") == scene.trees["1.0.0"]


def test_a_window_run_killed_during_extraction_is_finished_by_the_console(
        updater, channel_server, tmp_path):
    scene = Scene(updater, channel_server, tmp_path)
    publish_entries(channel_server, "2.0.0", version_entries("2.0.0"))
    clean = install_clean(updater, channel_server, tmp_path)
    with xvfb() as display:
        run = WindowRun(updater, display, scene.install, {**channel_server.env, "BM_KILL_AT": "extract:20"},
                        wait_for_window=False)
        try:
            assert run.finish()[0] == -signal.SIGKILL
        finally:
            run.stop()
    assert read_state(scene.install)["status"] == "applying"
    served_package(channel_server, "2.0.0").unlink()
    again = scene.run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    assert "WARN Previous update to 2.0.0 was interrupted; finishing it" in log_messages(again.stdout)
    # Window mode logs beside the game, so its log was there when it took the backup.
    finished, backup = picture(scene.install), picture(scene.install / ".backup")
    assert finished.pop("updater.log") and backup.pop("updater.log")
    assert finished == clean
    assert read_state(scene.install)["status"] == "pending"
    assert backup == scene.trees["1.0.0"]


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
    ("extraction-then-update", 0, 4 << 20, 6 << 20, 1, "Error: Failed to extract: "),
]


@pytest.fixture
def small_disk(tmp_path):
    with small_tmpfs(tmp_path / "disk", "24M", skip_when_refused=True) as disk:
        yield disk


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
    if step.startswith("extraction-"):
        assert "No space left on device" in full.stderr, full.stderr
    if step == "extraction-understated":
        rolled = run("rollback")
        assert rolled.returncode == 0, rolled.stdout + rolled.stderr
    if step != "extraction-then-update":  # that row goes straight on over the half-updated tree
        assert picture(install) == old_tree
    filler.unlink()
    again = run("update", "--no-launch")
    assert again.returncode == 0, again.stdout + again.stderr
    # Every file of the new version is there exactly; an old file the new one lacks stays, as usual.
    clean, updated = install_clean(updater, channel_server, tmp_path), picture(install)
    assert {path: updated.get(path) for path in clean} == clean
    assert read_state(install)["status"] == "pending"
    assert picture(install / ".backup") == old_tree


def test_a_backup_cut_short_is_finished_on_a_disk_with_no_room_for_a_second_copy(
        updater, channel_server, tmp_path):
    """What a killed backup left is brought up to date, not copied again: the next run needs no room
    for a second copy of the installation beside it and the staged package's tree."""
    with small_tmpfs(tmp_path / "disk", "26M", skip_when_refused=True) as disk:
        install = disk / "install"

        def run(*args, env=None):
            return updater.run("--install-dir", install, *args, env={**channel_server.env, **(env or {})})

        publish_entries(channel_server, "1.0.0", version_entries("1.0.0", big=6 << 20))
        assert run("update", "--no-launch").returncode == 0
        old_tree = picture(install)
        publish_entries(channel_server, "2.0.0", version_entries("2.0.0", big=6 << 20))
        killed = run("update", "--no-launch", env={"BM_KILL_AT": "backup-synced"})
        if killed.returncode == 0:
            pytest.skip("this build has no kill points (configure with -DBM_TEST_SEAMS=ON)")
        assert killed.returncode == -signal.SIGKILL
        assert not (install / ".backup").exists()
        info = os.statvfs(disk)
        full_copy = sum(path.stat().st_size for path in install.rglob("*")
                        if path.is_file() and not path.relative_to(install).parts[0] in PROTECTED)
        assert info.f_bavail * info.f_frsize < full_copy + served_package(channel_server, "2.0.0").stat().st_size
        again = run("update", "--no-launch")
        assert again.returncode == 0, again.stdout + again.stderr
        assert "WARN Previous update to 2.0.0 was interrupted; finishing it" in log_messages(again.stdout)
        assert picture(install / ".backup") == old_tree
        assert picture(install) == install_clean(updater, channel_server, tmp_path)
