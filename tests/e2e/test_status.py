"""`status` as a user and the game client see it: the plain listing and the JSON document, on a
missing, a valid and a broken state file."""
import json

import pytest

from fixtures.install_state import state_file, write_state
from fixtures.log_lines import HEADER_COUNT, log_messages

SIGNING_LINES = (
    "\n"
    "Signing keys:\n"
    "  int: development placeholder (verification disabled)\n"
    "  gmt: development placeholder (verification disabled)\n"
    "  ptr: development placeholder (verification disabled)\n"
    "  prod: development placeholder (verification disabled)\n"
    "  dev: verification always skipped\n"
)

SIGNATURE_BLOCK = """  "signature_verification": {
    "dev": {
      "enabled": false,
      "status": "dev: verification always skipped"
    },
    "gmt": {
      "enabled": false,
      "status": "gmt: development placeholder (verification disabled)"
    },
    "int": {
      "enabled": false,
      "status": "int: development placeholder (verification disabled)"
    },
    "prod": {
      "enabled": false,
      "status": "prod: development placeholder (verification disabled)"
    },
    "ptr": {
      "enabled": false,
      "status": "ptr: development placeholder (verification disabled)"
    }
  },
"""

DEFAULT_LISTING = "Status: Idle\nStartup attempts: 0\n" + SIGNING_LINES
DEFAULT_DOCUMENT = "{\n" + SIGNATURE_BLOCK + '  "startup_attempts": 0,\n  "status": "idle"\n}\n'


def run_status(updater, install, *options):
    result = updater.run("--quiet", "--install-dir", install, *options, "status")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


def test_missing_state_file_shows_the_default_and_creates_nothing(updater, tmp_path):
    install = tmp_path / "install"
    assert run_status(updater, install) == DEFAULT_LISTING
    assert run_status(updater, install, "--json") == DEFAULT_DOCUMENT
    assert not install.exists()


@pytest.mark.parametrize("contents", [
    "",
    "   \n",
    "{}",
    '{"status":"Pending","startup_attempts":2}',
    '{"status":"pending","status":"pending"}',
    '{"status":"pending"} trailing',
    '{"status":"pending","startup_attempts":4294967296}',
    '{"status":"rolled_back","applied_at":"yesterday"}',
    "\xff\xfe not text",
])
def test_broken_state_file_shows_the_default_silently_and_stays(updater, tmp_path, contents):
    install = tmp_path / "install"
    install.mkdir()
    state_file(install).write_bytes(contents.encode("latin-1"))
    assert run_status(updater, install) == DEFAULT_LISTING
    assert run_status(updater, install, "--json") == DEFAULT_DOCUMENT
    assert state_file(install).read_bytes() == contents.encode("latin-1")


def test_state_file_that_is_a_directory_counts_as_broken(updater, tmp_path):
    install = tmp_path / "install"
    state_file(install).mkdir(parents=True)
    assert run_status(updater, install) == DEFAULT_LISTING


def test_recorded_state_in_both_forms(updater, tmp_path):
    install = tmp_path / "install"
    install.mkdir()
    state_file(install).write_text(
        '{"error":"Rollback performed due to crash loop or manual request","status":"rolled_back",'
        '"applied_at":"2025-03-01T11:00:00.5+01:00","first_startup_in_window":'
        '"2025-03-01T10:01:00.000500Z","startup_attempts":3,"old_version":"0.1.0",'
        '"new_version":"0.2.0","unknown":[1,2]}')
    assert run_status(updater, install) == (
        "Status: RolledBack\n"
        "New version: 0.2.0\n"
        "Old version: 0.1.0\n"
        "Applied at: 2025-03-01 10:00:00.500 UTC\n"
        "Startup attempts: 3\n"
        "Error: Rollback performed due to crash loop or manual request\n" + SIGNING_LINES)
    assert run_status(updater, install, "--json") == (
        "{\n"
        '  "applied_at": "2025-03-01T10:00:00.500Z",\n'
        '  "error": "Rollback performed due to crash loop or manual request",\n'
        '  "first_startup_in_window": "2025-03-01T10:01:00.000500Z",\n'
        '  "new_version": "0.2.0",\n'
        '  "old_version": "0.1.0",\n' + SIGNATURE_BLOCK +
        '  "startup_attempts": 3,\n'
        '  "status": "rolled_back"\n'
        "}\n")


@pytest.mark.parametrize("applied_at,shown", [
    ("2025-03-01T10:00:00Z", "2025-03-01 10:00:00 UTC"),
    ("2025-03-01T10:00:00.113Z", "2025-03-01 10:00:00.113 UTC"),
    ("2025-03-01T10:00:00.000500Z", "2025-03-01 10:00:00.000500 UTC"),
    ("2025-03-01T10:00:00.000000007Z", "2025-03-01 10:00:00.000000007 UTC"),
    ("2025-03-01T10:00:00.1234+00:00", "2025-03-01 10:00:00.123400 UTC"),
    ("2025-03-02T00:30:00-00:30", "2025-03-02 01:00:00 UTC"),
])
def test_applied_time_in_the_listing(updater, tmp_path, applied_at, shown):
    install = tmp_path / "install"
    write_state(install, status="success", applied_at=applied_at)
    listing = run_status(updater, install)
    assert listing.splitlines()[:3] == ["Status: Success", f"Applied at: {shown}", "Startup attempts: 0"]


def test_interrupted_download_document_and_header_lines(updater, tmp_path):
    install = tmp_path / "install"
    write_state(install, status="downloading", new_version="0.1.0", old_version="0.0.0")
    result = updater.run("--install-dir", install, "--json", "status")
    assert result.returncode == 0
    lines = result.stdout.splitlines(keepends=True)
    assert len(log_messages(result.stdout)) == HEADER_COUNT
    document = "".join(lines[HEADER_COUNT:])
    assert document == (
        "{\n"
        '  "new_version": "0.1.0",\n'
        '  "old_version": "0.0.0",\n' + SIGNATURE_BLOCK +
        '  "startup_attempts": 0,\n'
        '  "status": "downloading"\n'
        "}\n")
    assert list(json.loads(document)) == sorted(json.loads(document))
