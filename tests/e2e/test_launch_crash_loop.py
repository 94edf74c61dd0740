"""`launch` with a sample client, and the crash-loop rule end to end: every console run counts its
start while an update is pending, and the third start within 300 seconds rolls back instead of
running the command."""
import datetime
import os
import stat
import subprocess
import time

import pytest

from fixtures.install_state import now, parse_rfc3339, read_state, rfc3339, state_file, write_state
from fixtures.log_lines import messages_after_header
from fixtures.scratch import small_tmpfs

ROLLBACK_REASON = "Rollback performed due to crash loop or manual request"
CRASH_LOOP_MESSAGES = [
    "WARN Crash loop detected! Rolling back to previous version...",
    "INFO Rolling back to previous version...",
    "INFO Rollback complete. Previous version restored.",
]

# Records its program path, its arguments, its working directory and one inherited variable, then
# moves the record into place in one step so that a reader never sees half of it.
SAMPLE_CLIENT = """#!/bin/sh
{
  printf 'program=%s\\n' "$0"
  printf 'argument count=%s\\n' "$#"
  printf 'directory=%s\\n' "$(pwd)"
  printf 'variable=%s\\n' "$SAMPLE_VARIABLE"
} > "$CLIENT_RECORD.part"
mv "$CLIENT_RECORD.part" "$CLIENT_RECORD"
"""


def write_client(install, mode=0o755):
    client = install / "Brindlemar"
    client.parent.mkdir(parents=True, exist_ok=True)
    client.write_text(SAMPLE_CLIENT)
    client.chmod(mode)
    return client


def wait_for(path):
    """The client runs on after the updater exits; its record appears when it has run."""
    deadline = time.monotonic() + 60
    while not path.exists():
        assert time.monotonic() < deadline, f"the client never wrote {path}"
        time.sleep(0.02)
    return path.read_text()


def test_launch_starts_the_client_by_absolute_path_in_its_directory(updater, tmp_path):
    workdir = tmp_path / "elsewhere"
    install = workdir / "games" / "inst"
    client = write_client(install, mode=0o644)
    record = tmp_path / "record"
    env = {"CLIENT_RECORD": str(record), "SAMPLE_VARIABLE": "inherited"}
    result = updater.run("--install-dir", "games/inst", "launch", env=env, cwd=workdir)
    assert (result.returncode, result.stderr) == (0, "")
    assert messages_after_header(result) == [
        "INFO Launching client...",
        "INFO Launching games/inst/Brindlemar",
    ]
    assert wait_for(record) == (
        f"program={client}\n"
        "argument count=0\n"
        f"directory={install}\n"
        "variable=inherited\n")
    assert stat.S_IMODE(client.stat().st_mode) == 0o755


def test_launch_without_client(updater, tmp_path):
    install = tmp_path / "install"
    install.mkdir()
    result = updater.run("--install-dir", install, "launch")
    assert result.returncode == 1
    assert result.stderr == f"Error: Brindlemar not found at {install}/Brindlemar\n"
    assert messages_after_header(result) == ["INFO Launching client..."]


def test_launch_of_a_file_that_is_no_program(updater, tmp_path):
    install = tmp_path / "install"
    install.mkdir()
    (install / "Brindlemar").write_text("not a program\n")
    result = updater.run("--install-dir", install, "launch")
    assert result.returncode == 1
    assert result.stderr == "Error: Failed to launch Brindlemar\n\nCaused by:\n    Exec format error\n"


def pending_installation(tmp_path, attempts, window_start, with_backup=True):
    install = tmp_path / "install"
    install.mkdir(parents=True)
    (install / "manifest.json").write_text('{"version":"0.2.0"}')
    (install / "crash.log").write_text("written by the crashing version")
    if with_backup:
        (install / ".backup").mkdir()
        (install / ".backup" / "manifest.json").write_text('{"version":"0.1.0"}')
    fields = dict(status="pending", new_version="0.2.0", old_version="0.1.0",
                  applied_at="2025-03-01T10:00:00Z", startup_attempts=attempts)
    if window_start is not None:
        fields["first_startup_in_window"] = window_start
    write_state(install, **fields)
    return install


@pytest.mark.parametrize("command", [["status"], ["launch"], ["cleanup", "--all"], ["check"]])
def test_third_start_within_the_window_rolls_back_instead_of_the_command(updater, tmp_path, command):
    window_start = rfc3339(now() - datetime.timedelta(seconds=100))
    install = pending_installation(tmp_path, 2, window_start)
    write_client(install)
    result = updater.run("--install-dir", install, *command,
                         env={"CLIENT_RECORD": str(tmp_path / "record")})
    assert (result.returncode, result.stderr) == (0, "")
    assert messages_after_header(result) == CRASH_LOOP_MESSAGES
    assert "Status:" not in result.stdout
    assert sorted(os.listdir(install)) == [".backup", "manifest.json", "update-state.json"]
    assert (install / "manifest.json").read_text() == '{"version":"0.1.0"}'
    assert read_state(install) == {
        "status": "rolled_back", "new_version": "0.2.0", "old_version": "0.1.0",
        "applied_at": "2025-03-01T10:00:00Z", "startup_attempts": 3,
        "first_startup_in_window": window_start, "error": ROLLBACK_REASON,
    }


def test_crash_loop_without_backup_fails_and_keeps_counting(updater, tmp_path):
    window_start = rfc3339(now() - datetime.timedelta(seconds=10))
    install = pending_installation(tmp_path, 2, window_start, with_backup=False)
    result = updater.run("--install-dir", install, "status")
    assert (result.returncode, result.stderr) == (1, "Error: No backup available for rollback\n")
    assert messages_after_header(result) == CRASH_LOOP_MESSAGES[:2]
    state = read_state(install)
    assert (state["status"], state["startup_attempts"]) == ("pending", 3)
    assert (install / "crash.log").exists()


def test_three_fresh_starts_roll_back(updater, tmp_path):
    install = pending_installation(tmp_path, 0, None)
    listings = []
    for _ in range(2):
        result = updater.run("--quiet", "--install-dir", install, "status")
        assert result.returncode == 0
        listings.append(result.stdout.splitlines()[4])
    assert listings == ["Startup attempts: 1", "Startup attempts: 2"]
    third = updater.run("--install-dir", install, "status")
    assert (third.returncode, messages_after_header(third)) == (0, CRASH_LOOP_MESSAGES)
    assert read_state(install)["status"] == "rolled_back"
    # Once rolled back, nothing is counted any more.
    before = state_file(install).read_bytes()
    assert updater.run("--install-dir", install, "status").returncode == 0
    assert state_file(install).read_bytes() == before


@pytest.mark.parametrize("attempts,window_age,expected_attempts,window_kept", [
    (0, None, 1, False),     # the first counted start opens the window
    (2, 301, 1, False),      # the window has passed: a new one with count 1
    (0, 200, 1, True),       # just applied, an earlier window still open: counted into it
    (1, 100, 2, True),
    (1, -3600, 2, True),     # a window start in the future counts as inside
])
def test_pending_start_is_counted_and_shown(updater, tmp_path, attempts, window_age,
                                            expected_attempts, window_kept):
    window_start = None
    if window_age is not None:
        window_start = rfc3339(now() - datetime.timedelta(seconds=window_age))
    install = pending_installation(tmp_path, attempts, window_start)
    started = now()
    result = updater.run("--quiet", "--install-dir", install, "status")
    finished = now()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(
        "Status: Pending\nNew version: 0.2.0\nOld version: 0.1.0\n"
        f"Applied at: 2025-03-01 10:00:00 UTC\nStartup attempts: {expected_attempts}\n\n")
    state = read_state(install)
    assert state["startup_attempts"] == expected_attempts
    if window_kept:
        assert state["first_startup_in_window"] == window_start
    else:
        assert started <= parse_rfc3339(state["first_startup_in_window"]) <= finished
    assert (install / "crash.log").exists()


@pytest.mark.parametrize("text", [
    '{"status":"idle","startup_attempts":2}',
    '{"status":"success","startup_attempts":2,"first_startup_in_window":"2025-03-01T10:00:00Z"}',
    '{"status":"rolled_back","startup_attempts":7}',
    '{"status":"downloading"}',
    '{"status":"Pending","startup_attempts":2}',  # unreadable: the default state, not counted
])
def test_state_that_is_not_pending_is_left_alone(updater, tmp_path, text):
    install = tmp_path / "install"
    install.mkdir()
    state_file(install).write_text(text)
    result = updater.run("--install-dir", install, "status")
    assert result.returncode == 0
    assert state_file(install).read_text() == text
    assert sorted(os.listdir(install)) == ["update-state.json"]


def test_start_that_cannot_be_saved_ends_the_run(updater, tmp_path):
    # Temporary files get fresh names, so nothing placed in the folder can block the save: a
    # read-only file system does.
    with small_tmpfs(tmp_path / "mnt", "1M") as mount_point:
        install = pending_installation(mount_point, 0, None)
        subprocess.run(["mount", "-o", "remount,ro", mount_point], check=True)
        result = updater.run("--install-dir", install, "status")
        assert result.returncode == 1
        assert result.stderr == ("Error: Failed to write temporary state file\n\nCaused by:\n"
                                 "    Read-only file system\n")
        assert "Status:" not in result.stdout
        assert read_state(install)["startup_attempts"] == 0
