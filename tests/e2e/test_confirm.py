"""`confirm`: the running client marks a pending update good. It is the one start that the
crash-loop check does not count, so a healthy client that restarts quickly is never rolled back."""
import datetime
import json

import pytest

from fixtures.install_state import now, read_state, rfc3339, state_file, write_state
from fixtures.log_lines import HEADER_COUNT, log_messages

PENDING = dict(status="pending", new_version="2.0.0", old_version="1.0.0",
               applied_at="2025-03-01T10:00:00Z", startup_attempts=2,
               first_startup_in_window="2025-03-01T10:01:00Z")


def pending_installation(tmp_path, **changes):
    install = tmp_path / "install"
    (install / ".backup").mkdir(parents=True)
    (install / ".backup" / "manifest.json").write_text('{"version":"1.0.0"}')
    (install / "manifest.json").write_text('{"version":"2.0.0"}')
    fields = {**PENDING, **changes}
    write_state(install, **{k: v for k, v in fields.items() if v is not None})
    return install


def test_confirm_marks_a_pending_update_good(updater, tmp_path):
    install = pending_installation(tmp_path, first_startup_in_window=rfc3339(now()))
    result = updater.run("--install-dir", install, "confirm")
    assert (result.returncode, result.stderr) == (0, "")
    assert log_messages(result.stdout)[HEADER_COUNT:] == ["INFO Update 2.0.0 confirmed"]
    state = read_state(install)
    assert (state["status"], state["startup_attempts"]) == ("success", 0)
    assert (install / "manifest.json").read_text() == '{"version":"2.0.0"}'


@pytest.mark.parametrize("status,shown", [
    ("idle", "Idle"), ("downloading", "Downloading"), ("applying", "Applying"),
    ("success", "Success"), ("failed", "Failed"), ("rolled_back", "RolledBack"),
])
def test_confirm_leaves_any_other_status_as_it_is(updater, tmp_path, status, shown):
    install = pending_installation(tmp_path, status=status)
    before = state_file(install).read_bytes()
    result = updater.run("--install-dir", install, "confirm")
    assert (result.returncode, result.stderr) == (0, "")
    assert log_messages(result.stdout)[HEADER_COUNT:] == [
        f"INFO No pending update to confirm (status: {shown})"]
    assert state_file(install).read_bytes() == before


@pytest.mark.parametrize("status", ["pending", "success"])
def test_confirm_json_prints_the_resulting_state_like_status(updater, tmp_path, status):
    install = pending_installation(tmp_path, status=status, startup_attempts=0)
    confirmed = updater.run("--quiet", "--json", "--install-dir", install, "confirm")
    assert (confirmed.returncode, confirmed.stderr) == (0, "")
    shown = updater.run("--quiet", "--json", "--install-dir", install, "status")
    assert confirmed.stdout == shown.stdout
    assert json.loads(confirmed.stdout)["status"] == "success"


def test_without_a_state_file_there_is_nothing_to_confirm(updater, tmp_path):
    install = tmp_path / "install"
    result = updater.run("--quiet", "--install-dir", install, "confirm")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert not install.exists()


def test_a_confirmed_client_is_never_rolled_back(updater, tmp_path):
    install = pending_installation(tmp_path, startup_attempts=0, first_startup_in_window=None)
    first = updater.run("--quiet", "--install-dir", install, "status")
    assert "Startup attempts: 1\n" in first.stdout
    assert updater.run("--quiet", "--install-dir", install, "confirm").returncode == 0
    for _ in range(4):
        start = updater.run("--quiet", "--install-dir", install, "status")
        assert (start.returncode, start.stderr) == (0, "")
        assert start.stdout.startswith("Status: Success\n")
    state = read_state(install)
    assert (state["status"], state["startup_attempts"]) == ("success", 0)
    assert (install / "manifest.json").read_text() == '{"version":"2.0.0"}'


def test_confirm_is_not_counted_but_an_unconfirmed_crash_loop_still_rolls_back(updater, tmp_path):
    install = pending_installation(tmp_path, first_startup_in_window=rfc3339(
        now() - datetime.timedelta(seconds=10)))
    # Two starts counted: a third counted start would roll back; confirm is not counted.
    assert updater.run("--quiet", "--install-dir", install, "confirm").returncode == 0
    assert read_state(install)["status"] == "success"

    install_two = pending_installation(tmp_path / "two", first_startup_in_window=rfc3339(
        now() - datetime.timedelta(seconds=10)))
    crashed = updater.run("--install-dir", install_two, "launch")
    assert crashed.returncode == 0
    assert "WARN Crash loop detected! Rolling back to previous version..." in log_messages(crashed.stdout)
    assert read_state(install_two)["status"] == "rolled_back"
    assert (install_two / "manifest.json").read_text() == '{"version":"1.0.0"}'
