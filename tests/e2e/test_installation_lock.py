"""One updater per installation: two updaters started together on one installation, the first held
right after it took the lock (the BM_PAUSE_AT seam), the second started while it waits. Exactly
one works; the other fails at once with the lock message and changes nothing."""
import pathlib
import subprocess
import time

import pytest

from fixtures.channel import write_tree
from fixtures.client import player_files
from fixtures.install_state import read_state, tree, write_state
from fixtures.log_lines import log_messages
from fixtures.packages import build_tar_zst

# Times the updater writes differ between any two runs; the rest of the state must match.
TIMES = {"applied_at", "first_startup_in_window"}


def installed_game(root: pathlib.Path) -> pathlib.Path:
    """Version 1.0.0 installed, 0.9.0 in the backup, the update confirmed."""
    install = root / "install"
    write_tree(install, player_files("1.0.0"))
    write_tree(install / ".backup", player_files("0.9.0"))
    write_state(install, status="success", new_version="1.0.0", old_version="0.9.0",
                applied_at="2025-03-01T10:00:00Z", startup_attempts=0)
    return install


def commands(package: pathlib.Path) -> dict:
    return {"update": ["update", "--no-launch"], "rollback": ["rollback"], "install": ["install", package]}


def outcome(install: pathlib.Path):
    """The installation's files and its state without the times."""
    state = {k: v for k, v in read_state(install).items() if k not in TIMES}
    files = {k: v for k, v in tree(install).items() if k != "update-state.json"}
    return files, state


def wait_for(path: pathlib.Path, process: subprocess.Popen):
    deadline = time.monotonic() + 60
    while not path.exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"never reached {path}"
        time.sleep(0.02)


@pytest.mark.parametrize("first,second", [
    ("update", "update"), ("update", "rollback"), ("update", "install"),
    ("rollback", "update"), ("install", "update"),
])
def test_second_updater_fails_at_once_and_the_first_one_works(updater, channel_server, publish,
                                                              tmp_path, first, second):
    publish("dev", "2.0.0", player_files("2.0.0"))
    package_source = tmp_path / "package-source"
    write_tree(package_source, player_files("3.0.0"))
    package = build_tar_zst(package_source, tmp_path / "game-3.0.0.tar.zst")
    arguments = commands(package)
    install = installed_game(tmp_path / "contended")

    # What the first command makes of the installation when it runs alone.
    reference = installed_game(tmp_path / "alone")
    alone = updater.run("--install-dir", reference, *arguments[first], env=channel_server.env)
    assert alone.returncode == 0, alone.stderr

    release = tmp_path / "release"
    held = subprocess.Popen(
        [str(updater.path), "--install-dir", str(install), *map(str, arguments[first])],
        env={**updater.env, **channel_server.env, "BM_PAUSE_AT": f"locked:{release}"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(pathlib.Path(f"{release}.reached"), held)
        refused = updater.run("--quiet", "--install-dir", install, *arguments[second],
                              env=channel_server.env, timeout=30)
        assert (refused.returncode, refused.stderr) == (
            1, f"Error: Another bm-updater is updating {install}\n")
        release.touch()
        _, errors = held.communicate(timeout=120)
    finally:
        release.touch()
        if held.poll() is None:
            held.kill()
            held.wait()
    assert held.returncode == 0, errors
    assert outcome(install) == outcome(reference)


def test_lock_dies_with_a_killed_updater(updater, channel_server, publish, tmp_path):
    publish("dev", "2.0.0", player_files("2.0.0"))
    install = installed_game(tmp_path)
    killed = updater.run("--install-dir", install, "update", "--no-launch",
                         env={**channel_server.env, "BM_KILL_AT": "copy"})
    assert killed.returncode == -9
    again = updater.run("--install-dir", install, "update", "--no-launch", env=channel_server.env)
    assert again.returncode == 0, again.stderr
    assert read_state(install)["new_version"] == "2.0.0"


def test_reading_commands_take_no_lock_and_a_locked_start_is_not_counted(updater, channel_server,
                                                                          publish, tmp_path):
    publish("dev", "2.0.0", player_files("2.0.0"))
    install = installed_game(tmp_path)
    write_state(install, status="pending", new_version="1.0.0", old_version="0.9.0",
                applied_at="2025-03-01T10:00:00Z", startup_attempts=0)
    release = tmp_path / "release"
    held = subprocess.Popen(
        [str(updater.path), "--install-dir", str(install), "cleanup"],
        env={**updater.env, "BM_PAUSE_AT": f"locked:{release}"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(pathlib.Path(f"{release}.reached"), held)
        status = updater.run("--install-dir", install, "status")
        check = updater.run("--quiet", "--install-dir", install, "check", env=channel_server.env)
        assert (status.returncode, status.stderr) == (0, "")
        assert f"INFO Another bm-updater is updating {install}: this start is not counted" in \
            log_messages(status.stdout)
        assert "Startup attempts: 0\n" in status.stdout
        assert (check.returncode, check.stderr) == (0, "")
    finally:
        release.touch()
        held.communicate(timeout=60)
    assert held.returncode == 0
    # Only the cleanup's own start, counted under its lock.
    assert read_state(install)["startup_attempts"] == 1
