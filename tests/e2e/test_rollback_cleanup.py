"""`rollback` and `cleanup` on prepared installations: what each leaves on disk, in the state
file and in the log, and how they fail."""
import os
import subprocess

import pytest

from fixtures.install_state import now, parse_rfc3339, read_state, state_file, tree, write_state
from fixtures.log_lines import messages_after_header

ROLLBACK_REASON = "Rollback performed due to crash loop or manual request"

BACKUP = {
    "Brindlemar": "client 0.1.0",
    "bm-updater": "updater 0.1.0",
    "manifest.json": '{"version":"0.1.0"}',
    "assets.bmpak": "assets 0.1.0",
    "updater.log": "log of 0.1.0",
    "data/maps/a.map": "map a 0.1.0",
    "data/removed-later.txt": "only in 0.1.0",
}

INSTALLED = {
    "Brindlemar": "client 0.2.0",
    "bm-updater": "updater 0.2.0",
    "manifest.json": '{"version":"0.2.0"}',
    "assets.bmpak": "assets 0.2.0",
    "updater.log": "log of 0.2.0",
    "data/maps/a.map": "map a 0.2.0",
    "data/maps/b.map": "map b, new in 0.2.0",
    "crash.log": "written after the apply",
    "update-state.json.tmp": "left by a failed save",
    ".Backup/not-protected": "names differ in case",
    ".staging/pkg.tar.zst": "partial package",
}


def lay_out(root, files):
    for name, contents in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(contents)


def expected_picture(files, prefix=""):
    picture = {}
    for name, contents in files.items():
        parts = name.split("/")
        for depth in range(1, len(parts)):
            picture[prefix + "/".join(parts[:depth])] = "<dir>"
        picture[prefix + name] = contents
    return picture


@pytest.fixture
def install(tmp_path):
    install = tmp_path / "install"
    lay_out(install, INSTALLED)
    lay_out(install / ".backup", BACKUP)
    return install


@pytest.mark.parametrize("state_text", [None, '{"status":"success","new_version":"0.2.0"}'])
def test_rollback_without_backup_fails_and_changes_nothing(updater, tmp_path, state_text):
    install = tmp_path / "install"
    lay_out(install, INSTALLED)
    if state_text is not None:
        state_file(install).write_text(state_text)
    before = tree(install)
    result = updater.run("--install-dir", install, "rollback")
    assert (result.returncode, result.stderr) == (1, "Error: No backup available for rollback\n")
    assert messages_after_header(result) == ["INFO Rolling back to previous version..."]
    assert tree(install) == before


def test_two_rollbacks_restore_the_backup_and_keep_it(updater, install):
    write_state(install, status="pending", new_version="0.2.0", old_version="0.1.0",
                applied_at="2025-03-01T10:00:00.500Z", startup_attempts=0)
    started = now()
    first = updater.run("--install-dir", install, "rollback")
    assert (first.returncode, first.stderr) == (0, "")
    assert messages_after_header(first) == [
        "INFO Rolling back to previous version...",
        "INFO Rollback complete. Previous version restored.",
    ]
    restored = {
        ".backup": "<dir>",
        **expected_picture(BACKUP),
        **expected_picture(BACKUP, ".backup/"),
        ".staging": "<dir>",
        ".staging/pkg.tar.zst": "partial package",
    }
    state_after_first = state_file(install).read_text()
    assert tree(install) == {**restored, "update-state.json": state_after_first}
    # The pending state counted this run's start before the rollback; the rollback kept the rest.
    window_start = read_state(install)["first_startup_in_window"]
    assert started <= parse_rfc3339(window_start) <= now()
    assert state_after_first == (
        "{\n"
        '  "status": "rolled_back",\n'
        '  "new_version": "0.2.0",\n'
        '  "old_version": "0.1.0",\n'
        '  "applied_at": "2025-03-01T10:00:00.500Z",\n'
        '  "startup_attempts": 1,\n'
        f'  "first_startup_in_window": "{window_start}",\n'
        f'  "error": "{ROLLBACK_REASON}"\n'
        "}")

    (install / "another.log").write_text("new since the first rollback")
    second = updater.run("--install-dir", install, "rollback")
    assert (second.returncode, second.stderr) == (0, "")
    assert tree(install) == {**restored, "update-state.json": state_after_first}


def test_rollback_state_save_failure_after_restore(updater, install, tmp_path):
    write_state(install, status="success")
    # The state file is a mount point (a file bound over it): the save's rename cannot replace it.
    bound = tmp_path / "bound-state.json"
    bound.write_text((install / "update-state.json").read_text())
    subprocess.run(["mount", "--bind", bound, install / "update-state.json"], check=True)
    try:
        result = updater.run("--install-dir", install, "rollback")
        assert result.returncode == 1
        assert result.stderr == ("Error: Failed to rename state file\n\nCaused by:\n"
                                 "    Device or resource busy\n")
        assert read_state(install) == {"status": "success"}
        assert (install / "Brindlemar").read_text() == "client 0.1.0"
        assert not [name for name in os.listdir(install) if ".tmp" in name]
    finally:
        subprocess.run(["umount", install / "update-state.json"], check=True)


@pytest.mark.parametrize("staging,backup,args,env,removed", [
    (True, True, ["cleanup"], {}, [".staging"]),
    (True, True, ["cleanup", "--all"], {}, [".staging", ".backup"]),
    (True, True, ["cleanup"], {"ALL": "true"}, [".staging", ".backup"]),
    (True, True, ["cleanup"], {"ALL": "false"}, [".staging"]),
    (False, True, ["cleanup", "--all"], {}, [".backup"]),
    (False, True, ["cleanup"], {}, []),
    (False, False, ["cleanup", "--all"], {}, []),
])
def test_cleanup(updater, tmp_path, staging, backup, args, env, removed):
    install = tmp_path / "install"
    lay_out(install, {k: v for k, v in INSTALLED.items() if not k.startswith(".staging")})
    if staging:
        lay_out(install / ".staging", {"pkg.tar.zst": "partial", "pkg.tar.zst.meta": "{}"})
    if backup:
        lay_out(install / ".backup", BACKUP)
    # A pending update does not protect the backup; the state is neither read nor written.
    state_text = '{"status":"success","new_version":"0.2.0"}'
    state_file(install).write_text(state_text)
    before = tree(install)
    result = updater.run("--install-dir", install, *args, env=env)
    assert (result.returncode, result.stderr) == (0, "")
    assert messages_after_header(result) == (
        ["INFO Cleaning up..."]
        + (["INFO Removing staging directory..."] if ".staging" in removed else [])
        + (["INFO Removing backup directory..."] if ".backup" in removed else [])
        + ["INFO Cleanup complete."])
    expected = {name: value for name, value in before.items()
                if name.split("/")[0] not in removed}
    assert tree(install) == expected
    assert state_file(install).read_text() == state_text


def test_cleanup_all_removes_the_backup_of_a_pending_update(updater, install):
    write_state(install, status="pending", startup_attempts=0)
    result = updater.run("--install-dir", install, "cleanup", "--all")
    assert result.returncode == 0
    assert not (install / ".backup").exists() and not (install / ".staging").exists()
    assert read_state(install)["startup_attempts"] == 1
