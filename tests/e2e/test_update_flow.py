"""The console update flow end to end: a real nginx over TLS serving published channel versions,
the real bm-updater installing, updating and launching a sample client."""
import json
import pathlib
import time

import pytest

from fixtures.client import client_starts, player_files
from fixtures.https import Reply
from fixtures.install_state import parse_rfc3339, read_state, tree
from fixtures.log_lines import log_messages

@pytest.fixture
def install(tmp_path) -> pathlib.Path:
    return tmp_path / "install"


def run(updater, server, install, *args, env=None):
    return updater.run("--install-dir", install, *args, env={**server.env, **(env or {})})


def test_first_update_then_up_to_date_then_new_version(updater, channel_server, publish, install):
    publish("dev", "1.0.0", player_files("1.0.0"), assets=b"assets one")
    first = run(updater, channel_server, install, "--cli")
    assert first.returncode == 0, first.stderr
    messages = log_messages(first.stdout)
    for line in ["INFO Checking for updates...", "INFO Updating: 0.0.0 -> 1.0.0",
                 "INFO Downloading brindlemar-1.0.0-linux-x64.tar.zst "
                 f"({(channel_server.folder('dev') / 'brindlemar-1.0.0-linux-x64.tar.zst').stat().st_size} bytes)...",
                 "INFO Verifying package integrity...", "INFO Applying update...",
                 "INFO Update applied successfully!", "INFO assets.bmpak not found, downloading",
                 "INFO Asset bundle downloaded and verified", "INFO Launching client..."]:
        assert line in messages, (line, messages)
    # (Text mode reads the progress line's carriage returns as line ends.)
    assert "\nDownloading: 100.0%\n" in first.stdout and "\nDownloading assets: 100.0%\n" in first.stdout
    assert client_starts(updater, 1) == [f"0 {install}"]
    assert (install / "assets.bmpak").read_bytes() == b"assets one"
    assert not (install / ".staging").exists()

    again = run(updater, channel_server, install, "--cli")
    assert "INFO Already up to date: 1.0.0" in log_messages(again.stdout)
    assert client_starts(updater, 2) == [f"0 {install}"] * 2

    before = {k: v for k, v in tree(install).items()
              if not k.startswith((".backup", ".staging", "update-state.json"))}
    publish("dev", "1.1.0", player_files("1.1.0"), assets=b"assets two", asset_url="assets-2.bmpak")
    (updater.home / "elsewhere").mkdir()
    third = updater.run("--install-dir", install, "update", env=channel_server.env,
                        cwd=updater.home / "elsewhere")
    assert third.returncode == 0, third.stderr
    assert "INFO Updating: 1.0.0 -> 1.1.0" in log_messages(third.stdout)
    assert "INFO assets.bmpak hash mismatch, re-downloading" in log_messages(third.stdout)
    # The backup is the previous installation without the protected names.
    assert tree(install / ".backup") == before
    assert (install / "data/level1.dat").read_text() == "level of 1.1.0"
    assert (install / "assets.bmpak").read_bytes() == b"assets two"
    assert not (install / ".staging").exists()
    state = read_state(install)
    assert (state["status"], state["new_version"], state["old_version"], state["startup_attempts"]) == (
        "pending", "1.1.0", "1.0.0", 0)
    parse_rfc3339(state["applied_at"])
    assert client_starts(updater, 3)[-1] == f"0 {install}"


def test_no_launch_and_json_output(updater, channel_server, publish, install):
    publish("dev", "1.0.0", player_files("1.0.0"))
    result = run(updater, channel_server, install, "--json", "update", "--no-launch")
    assert result.returncode == 0, result.stderr
    assert "Downloading:" not in result.stdout
    assert "INFO No standalone asset bundle in manifest (legacy bundled mode)" in log_messages(result.stdout)
    up_to_date = run(updater, channel_server, install, "update", env={"NO_LAUNCH": "true"})
    assert "INFO Already up to date: 1.0.0" in log_messages(up_to_date.stdout)
    time.sleep(0.3)
    assert not (updater.home / "client-starts").exists()


def test_wrong_tool_type_forces_redownload(updater, channel_server, publish, install):
    publish("dev", "1.0.0", player_files("1.0.0"))
    install.mkdir()
    (install / "manifest.json").write_text(json.dumps({
        "version": "1.0.0", "channel": "dev", "build_number": 1, "published_at": "x",
        "files": [{"platform": "linux-x64", "url": "brindlemar-gm-1.0.0.tar.zst"}]}))
    result = run(updater, channel_server, install, "update", "--no-launch")
    assert result.returncode == 0, result.stderr
    messages = log_messages(result.stdout)
    assert ("WARN Local manifest version 1.0.0 has wrong tool type packages (expected player), "
            "forcing re-download") in messages
    assert "INFO Re-downloading: version 1.0.0 same but local manifest has wrong tool type packages" in messages
    assert "INFO Update applied successfully!" in messages


def test_corrupt_package_fails_verification_then_next_run_downloads_afresh(
        updater, channel_server, publish, install):
    published = publish("dev", "1.0.0", player_files("1.0.0"))
    good = published.package.read_bytes()
    published.package.write_bytes(bytes(b ^ 0xFF for b in good))  # same size, wrong digest
    failed = run(updater, channel_server, install, "update", "--no-launch")
    assert failed.returncode == 1
    assert failed.stderr.startswith(
        "Error: Package SHA-256 verification failed\n\nCaused by:\n    SHA-256 mismatch: expected ")
    assert read_state(install)["status"] == "downloading"

    published.package.write_bytes(good)
    fixed = run(updater, channel_server, install, "update", "--no-launch")
    assert fixed.returncode == 0, fixed.stderr
    assert "INFO Partial file exists but no metadata (upgrade from old version?), restarting" in \
        log_messages(fixed.stdout)
    assert read_state(install)["status"] == "pending"


def test_interrupted_download_resumes_with_a_range_request(updater, fault_server, install, tmp_path):
    from fixtures.channel import publish_version
    published = publish_version(tmp_path / "published", "2.0.0", "dev", player_files("2.0.0"))
    package = published.package.read_bytes()
    fault_server.route("/manifest.json",
                       Reply(json.dumps(published.manifest).encode(), content_type="application/json"))
    path = "/" + published.package.name
    fault_server.route(path, Reply(package, cut_after=len(package) // 2), Reply(package))
    env = {**fault_server.env}
    cut = updater.run("--install-dir", install, "update", "--no-launch", env=env)
    assert cut.returncode == 1
    assert read_state(install)["status"] == "downloading"
    partial = install / ".staging" / published.package.name
    assert 0 < partial.stat().st_size < len(package)

    partial_size = partial.stat().st_size

    resumed = updater.run("--install-dir", install, "update", "--no-launch", env=env)
    assert resumed.returncode == 0, resumed.stderr
    assert f"INFO Resuming download from byte {partial_size}" in log_messages(resumed.stdout)
    seen = [r for r in fault_server.requests() if r.path == path]
    assert [r.range for r in seen] == ["", f"bytes={partial_size}-"]
    assert (install / "data/level1.dat").read_text() == "level of 2.0.0"


@pytest.mark.parametrize("url", ["../evil.tar.zst", "/tmp/evil.tar.zst", "a//b.tar.zst",
                                 "./brindlemar-1.tar.zst", "x/../../y.tar.zst"])
def test_package_url_outside_staging_is_refused_before_anything_changes(
        updater, channel_server, publish, install, url):
    published = publish("dev", "1.0.0", player_files("1.0.0"))
    manifest = dict(published.manifest)
    manifest["files"] = [dict(manifest["files"][0], url=url)]
    (channel_server.folder("dev") / "manifest.json").write_text(json.dumps(manifest))
    result = run(updater, channel_server, install, "update", "--no-launch")
    assert result.returncode == 1
    assert url in result.stderr
    assert not install.exists() or not (install / "update-state.json").exists()
    assert not (install / ".staging").exists()


def test_crash_loop_story_restores_the_previous_version_byte_for_byte(
        updater, channel_server, publish, install):
    publish("dev", "1.0.0", player_files("1.0.0", {"data/big.bin": bytes(range(256)) * 512}))
    assert run(updater, channel_server, install, "update", "--no-launch").returncode == 0
    first_install = {k: v for k, v in tree_bytes(install).items()
                     if not k.startswith(".") and k != "update-state.json"}
    publish("dev", "2.0.0", player_files("2.0.0", {"data/new.bin": b"new"}))
    assert run(updater, channel_server, install, "update", "--no-launch").returncode == 0
    assert (install / "data/new.bin").exists()

    for attempt in (1, 2):
        result = run(updater, channel_server, install, "status")
        assert result.returncode == 0
        assert read_state(install)["startup_attempts"] == attempt
    third = run(updater, channel_server, install, "status")
    assert third.returncode == 0, third.stderr
    assert "WARN Crash loop detected! Rolling back to previous version..." in log_messages(third.stdout)
    assert "Status:" not in third.stdout  # the requested command did not run
    state = read_state(install)
    assert (state["status"], state["error"]) == (
        "rolled_back", "Rollback performed due to crash loop or manual request")
    restored = {k: v for k, v in tree_bytes(install).items()
                if not k.startswith(".") and k != "update-state.json"}
    assert restored == first_install


def tree_bytes(root: pathlib.Path) -> dict:
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}
