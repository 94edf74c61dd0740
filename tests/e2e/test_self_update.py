"""The updater replacing its own executable during `apply`: through a symbolic link, with identical
contents, started from the installation itself, and from a folder it cannot write."""
import os
import shutil
import stat
import subprocess
from pathlib import Path

from fixtures.install_state import read_state
from fixtures.log_lines import messages_from
from fixtures.packages import package_of_files
from fixtures.updater import updater_path

NEW_UPDATER = b"#!/bin/sh\necho \"new updater $*\"\n"
NOBODY = 65534


def copy_updater(folder, mode=0o755):
    """A private copy of the built updater, so that replacing it harms nothing."""
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / "bm-updater"
    shutil.copyfile(updater_path(), copy)
    copy.chmod(mode)
    return copy


def stage(staging, updater_bytes):
    return package_of_files(staging / "brindlemar-2.0-linux-x64.tar.zst", {
        "Brindlemar": (b"client 2.0\n", 0o755),
        "bm-updater": (updater_bytes, 0o755),
    })


def test_through_a_symlink_the_target_is_replaced_and_the_link_and_mode_kept(updater, tmp_path):
    real = copy_updater(tmp_path / "opt" / "brindlemar", mode=0o750)
    link = tmp_path / "bin" / "bm-updater"
    link.parent.mkdir()
    link.symlink_to("../opt/brindlemar/bm-updater")
    install = tmp_path / "install"
    stage(tmp_path / "staging", NEW_UPDATER)
    updater.path = link

    result = updater.run("--install-dir", install, "apply", tmp_path / "staging")

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert messages_from(result.stdout, "Checking for updater self-update...") == [
        "INFO Checking for updater self-update...",
        f"INFO Updating bm-updater: {real.resolve()} -> {install}/bm-updater",
        "INFO Self-update complete. Restart to use new version.",
        "INFO Update applied successfully!",
    ]
    assert link.is_symlink() and os.readlink(link) == "../opt/brindlemar/bm-updater"
    assert real.read_bytes() == NEW_UPDATER
    assert stat.S_IMODE(real.stat().st_mode) == 0o750  # the replaced file's bits, not the package's
    assert os.listdir(real.parent) == ["bm-updater"]  # no temporary file left
    assert (install / "bm-updater").read_bytes() == NEW_UPDATER  # the candidate stays
    # The next start through the link runs the new program.
    rerun = subprocess.run([link, "status"], capture_output=True, text=True, check=True)
    assert rerun.stdout == "new updater status\n"


def test_identical_contents_leave_the_executable_untouched(updater, tmp_path):
    real = copy_updater(tmp_path / "opt")
    fixed_time = 1_600_000_000_123_456_789
    os.utime(real, ns=(fixed_time, fixed_time))
    inode = real.stat().st_ino
    install = tmp_path / "install"
    stage(tmp_path / "staging", real.read_bytes())
    updater.path = real

    result = updater.run("--install-dir", install, "apply", tmp_path / "staging")

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert messages_from(result.stdout, "Checking for updater self-update...") == [
        "INFO Checking for updater self-update...",
        "INFO Updater binary unchanged (SHA-256 match), skipping self-update",
        "INFO Update applied successfully!",
    ]
    assert (real.stat().st_mtime_ns, real.stat().st_ino) == (fixed_time, inode)
    assert os.listdir(real.parent) == ["bm-updater"]


def test_the_installations_own_updater_is_not_compared(updater, tmp_path):
    install = tmp_path / "install"
    running = copy_updater(install)
    stage(tmp_path / "staging", NEW_UPDATER)
    updater.path = running

    result = updater.run("--install-dir", f"{install}//", "apply", tmp_path / "staging")

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert messages_from(result.stdout, "Checking for updater self-update...") == [
        "INFO Checking for updater self-update...",
        "INFO Updater binary path unchanged, skipping self-update",
        "INFO Update applied successfully!",
    ]
    assert running.read_bytes() == NEW_UPDATER  # extraction brought it; nothing else touched it


def test_an_unwritable_updater_folder_only_skips_the_self_update(updater, shared_tmp):
    """Root writes into any folder, so as root the updater runs as an unprivileged user; otherwise
    as the user running the tests. Either way the folder's permission bits stop the replacement."""
    root = Path(shared_tmp)
    real = copy_updater(root / "opt")
    (root / "opt").chmod(0o555)
    original = real.read_bytes()
    install, staging, home = root / "install", root / "staging", root / "home"
    install.mkdir()
    home.mkdir()
    stage(staging, NEW_UPDATER)
    prefix = []
    if os.geteuid() == 0:
        for path in (root, install, staging, staging / "brindlemar-2.0-linux-x64.tar.zst", home):
            os.chown(path, NOBODY, NOBODY)
        prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]

    result = subprocess.run(
        [*prefix, real, "--install-dir", install, "apply", staging],
        env={**updater.env, "HOME": str(home)}, capture_output=True, text=True, timeout=120)

    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert messages_from(result.stdout, "Checking for updater self-update...") == [
        "INFO Checking for updater self-update...",
        f"INFO Updating bm-updater: {real} -> {install}/bm-updater",
        "WARN Self-update skipped: Failed to self-replace updater binary",
        "INFO Update applied successfully!",
    ]
    assert real.read_bytes() == original
    assert os.listdir(root / "opt") == ["bm-updater"]
    assert read_state(install)["status"] == "pending"
    assert not staging.exists()
