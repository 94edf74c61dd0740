"""Window mode as a player meets it: the real bm-updater started without a terminal, its progress
window on a private Xvfb server, closed the way a window manager closes it, updating from nginx
(or from the scripted server where a download has to stall) and starting the sample client.

Each test starts its own X server through the `window` fixture (fixtures/window.py). Pixels are
read from screenshots taken with ImageMagick's import as 8-bit PPM.
"""
import datetime
import json
import os
import pathlib
import re
import socket
import subprocess

import pytest

from fixtures.channel import publish_version, write_tree
from fixtures.https import Reply
from fixtures.install_state import now, parse_rfc3339, read_state, state_file, tree, write_state
from fixtures.client import CLIENT, client_starts, player_files
from fixtures.publisher import TEST_KEY, keyed_updater_path, publish_with_tool
from fixtures.window import wait_for

ERROR_RED = (255, 0, 0)
BUTTON_COLOUR = (34, 68, 108)  # the toolkit's default button over its default panel


def find_pixels(rows, colour):
    return [(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row) if pixel == colour]


def has_red_error(run):
    _, _, rows = run.pixels()
    return len(find_pixels(rows, ERROR_RED)) > 100


@pytest.mark.parametrize("dpi,width,height", [(None, 400, 220), (192, 800, 440)],
                         ids=["unscaled", "content-scale-2"])
def test_window_has_its_title_and_a_fixed_size(window, dpi, width, height):
    run = window(dpi=dpi)
    build = wait_for(lambda: [line for line in run.log_lines() if line.startswith("INFO Build: ")],
                     "the build line")[0].removeprefix("INFO Build: ")
    title = f"Brindlemar Updater - DEV/{build}"
    assert run.window.get_wm_name() == title
    assert run.window.get_wm_class() == (title, title)  # the title is also the application name
    info = subprocess.run(["xwininfo", "-display", run.display, "-id", str(run.window.id)],
                          check=True, capture_output=True, text=True).stdout
    assert re.search(rf"^\s*Width: {width}$", info, re.M), info
    assert re.search(rf"^\s*Height: {height}$", info, re.M), info
    hints = run.window.get_wm_normal_hints()
    assert (hints.min_width, hints.min_height, hints.max_width, hints.max_height) == (
        width, height, width, height)
    run.request_close()
    assert run.finish() == (0, "", "")


def test_failed_fetch_shows_the_error_until_the_window_is_closed(window):
    run = window()
    wait_for(lambda: has_red_error(run), "the red error text")
    # The window waits for the player: it is still there after the error is on screen.
    assert run.process.poll() is None
    run.request_close()
    assert run.finish() == (0, "", "")
    install_dir = run.install_dir
    start, build, fetching = run.log_lines()
    assert start == f"INFO GUI mode starting: tool=player, channel=dev, install_dir={install_dir}"
    assert build.startswith("INFO Build: ")
    assert fetching == "INFO Fetching manifest from https://assetdev.localhost:1/manifest.json"
    # A failed fetch changes nothing in the installation.
    assert sorted(p.name for p in install_dir.iterdir()) == ["updater.log"]


def test_close_button_under_the_error_ends_the_program(window):
    run = window()
    wait_for(lambda: has_red_error(run), "the red error text")
    _, _, rows = run.pixels()
    button = find_pixels(rows, BUTTON_COLOUR)
    assert button, "no Close button on screen"
    red_rows = [y for _, y in find_pixels(rows, ERROR_RED)]
    assert min(y for _, y in button) > max(red_rows)  # the button sits under the error text
    x = (min(x for x, _ in button) + max(x for x, _ in button)) // 2
    y = (min(y for _, y in button) + max(y for _, y in button)) // 2
    subprocess.run(["xdotool", "mousemove", "--window", str(run.window.id), str(x), str(y),
                    "click", "1"], check=True, env={**os.environ, "DISPLAY": run.display})
    assert run.finish() == (0, "", "")


def test_closing_while_the_worker_waits_on_the_server_exits_0(window):
    # A server that accepts the connection and never answers: the worker is stuck in the fetch.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        port = silent.getsockname()[1]
        run = window({"BM_UPDATE_DOMAIN": f"localhost:{port}"})
        fetching = f"INFO Fetching manifest from https://assetdev.localhost:{port}/manifest.json"
        wait_for(lambda: fetching in run.log_lines(), "the fetch to start")
        run.request_close()
        assert run.finish() == (0, "", "")


def test_without_a_display_the_window_mode_fails(updater, tmp_path):
    install_dir = tmp_path / "install"
    result = updater.run("--install-dir", install_dir, unset=["DISPLAY", "WAYLAND_DISPLAY"])
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "Error: GUI error: X11: The DISPLAY environment variable is missing\n")
    lines = [line.split(" ", 1)[1].lstrip() for line in
             (install_dir / "updater.log").read_text().splitlines()]
    # The worker never started: nothing after the two start lines.
    assert len(lines) == 2 and lines[1].startswith("INFO Build: ")
    assert lines[0] == f"INFO GUI mode starting: tool=player, channel=dev, install_dir={install_dir}"


def test_full_update_from_the_channel_closes_the_window_and_starts_the_client(
        window, updater, channel_server, publish):
    published = publish("dev", "1.0.0", player_files("1.0.0"), assets=b"asset bundle")
    run = window(channel_server.env, wait_for_window=False)
    assert run.finish() == (0, "", "")
    wait_for(run.shown_and_gone, "the window to open and close by itself")
    install_dir = run.install_dir
    assert client_starts(updater, 1) == [f"0 {install_dir}"]
    package = published.package.name
    base = channel_server.url("dev")
    start, build, *worker = run.log_lines()
    assert start == f"INFO GUI mode starting: tool=player, channel=dev, install_dir={install_dir}"
    assert build.startswith("INFO Build: ")
    assert worker == [
        f"INFO Fetching manifest from {base}manifest.json",
        "WARN Manifest has no signature (ignored for dev channel in development mode)",
        "INFO Updating 0.0.0 → 1.0.0",
        f"INFO Downloading: {base}{package} ({published.package.stat().st_size} bytes)",
        f"INFO Extracting {install_dir}/.staging/{package} to {install_dir}",
        "INFO Post-extraction OK: Brindlemar binary found (no .app bundle)",
        "INFO assets.bmpak not found, downloading",
        "INFO Downloading assets.bmpak (12 bytes)...",
        "INFO Asset bundle downloaded and verified",
        "INFO Saved remote manifest (version: 1.0.0, channel: dev)",
        f"INFO No updater binary found in install dir (expected {install_dir}/bm-updater), skipping self-update",
        f"INFO Launching Brindlemar.app from {install_dir}",
        f"INFO Launching {install_dir}/Brindlemar",
    ]
    # The fetched manifest replaces the one the package brought along.
    assert json.loads((install_dir / "manifest.json").read_text()) == published.manifest
    assert (install_dir / "data/level1.dat").read_text() == "level of 1.0.0"
    assert (install_dir / "assets.bmpak").read_bytes() == b"asset bundle"
    state = read_state(install_dir)
    assert (state["status"], state["new_version"], state["old_version"], state["startup_attempts"]) == (
        "pending", "1.0.0", "0.0.0", 0)
    assert not (install_dir / ".staging").exists()


def test_closing_during_the_download_keeps_the_partial_file_for_the_next_run(
        window, updater, fault_server, tmp_path):
    published = publish_version(tmp_path / "published", "2.0.0", "dev",
                                player_files("2.0.0", {"data/noise.bin": os.urandom(1 << 20)}))
    package = published.package.read_bytes()
    fault_server.route("/manifest.json", Reply(json.dumps(published.manifest).encode()))
    path = "/" + published.package.name
    half = len(package) // 2
    fault_server.route(path, Reply(package, stall_after=half), Reply(package))
    run = window(fault_server.env)
    staging = run.install_dir / ".staging"
    partial = staging / published.package.name
    wait_for(lambda: partial.exists() and partial.stat().st_size == half, "half of the package on disk")
    run.request_close()
    assert run.finish() == (0, "", "")
    assert sorted(p.name for p in staging.iterdir()) == sorted([
        published.package.name, published.package.name.removesuffix(".zst") + ".download-meta"])
    assert partial.read_bytes() == package[:half]
    assert read_state(run.install_dir)["status"] == "downloading"
    assert not (updater.home / "client-starts").exists()

    again = window(fault_server.env, wait_for_window=False)
    assert again.finish() == (0, "", "")
    assert f"INFO Resuming download from byte {half}" in again.log_lines()
    assert [r.range for r in fault_server.requests() if r.path == path] == ["", f"bytes={half}-"]
    assert (again.install_dir / "data/level1.dat").read_text() == "level of 2.0.0"
    assert not staging.exists()
    assert client_starts(updater, 1) == [f"0 {again.install_dir}"]


@pytest.mark.parametrize("with_backup", [True, False], ids=["backup", "no-backup"])
def test_crash_loop_restores_the_backup_and_starts_the_client_without_updating(
        window, updater, channel_server, publish, tmp_path, with_backup):
    publish("dev", "2.0.0", player_files("2.0.0"))
    install_dir = tmp_path / "install"
    installed = {"Brindlemar": (CLIENT, 0o755), "data/level1.dat": "level of 1.1.0", "crash.log": "crashed"}
    write_tree(install_dir, installed)
    if with_backup:
        write_tree(install_dir / ".backup", {"Brindlemar": (CLIENT, 0o755), "data/level1.dat": "level of 1.0.0",
                                             "updater.log": "log of the 1.0.0 update\n"})
    window_start = now() - datetime.timedelta(seconds=60)
    write_state(install_dir, status="pending", new_version="1.1.0", old_version="1.0.0",
                applied_at="2025-03-01T10:00:00Z", startup_attempts=2,
                first_startup_in_window=window_start)

    run = window(channel_server.env, wait_for_window=False)
    assert run.finish() == (0, "", "")
    wait_for(run.shown_and_gone, "the window to open and close by itself")
    assert client_starts(updater, 1) == [f"0 {install_dir}"]
    assert channel_server.requests() == []  # no update is tried in this run
    state = read_state(install_dir)
    if with_backup:
        assert (state["status"], state["error"]) == ("rolled_back", "Rollback due to crash loop")
        # The restore brings back every entry as the backup holds it, updater.log included.
        assert {k: v for k, v in tree(install_dir).items() if not k.startswith(".backup")} == {
            **tree(install_dir / ".backup"), "update-state.json": state_file(install_dir).read_text()}
    else:
        assert (state["status"], state["startup_attempts"]) == ("pending", 3)
        assert parse_rfc3339(state["first_startup_in_window"]) == window_start
        assert run.log_lines()[2:] == [
            "WARN Crash loop detected! Rolling back...", f"INFO Launching {install_dir}/Brindlemar"]


def test_window_refuses_a_tampered_manifest_on_a_keyed_channel_before_writing(
        window, updater, channel_server, tmp_path):
    updater.path = keyed_updater_path()
    install_dir = tmp_path / "install"
    folder = channel_server.folder("ptr")
    publish_with_tool(folder, "1.0.0", "ptr", player_files("1.0.0"), build_number=5, key=TEST_KEY)
    installed = updater.run("--channel", "ptr", "--install-dir", install_dir, "update", "--no-launch",
                            env=channel_server.env)
    assert installed.returncode == 0, installed.stderr
    write_state(install_dir, status="success", new_version="1.0.0", old_version="0.0.0", startup_attempts=0)
    publish_with_tool(folder, "2.0.0", "ptr", player_files("2.0.0"), build_number=6, key=TEST_KEY)
    manifest = json.loads((folder / "manifest.json").read_text())
    manifest["version"] = "2.0.1"
    (folder / "manifest.json").write_text(json.dumps(manifest))
    before = tree(install_dir)

    run = window({**channel_server.env, "CHANNEL": "ptr"})
    wait_for(lambda: has_red_error(run), "the red error text")
    assert run.process.poll() is None
    run.request_close()
    assert run.finish() == (0, "", "")
    after = tree(install_dir)
    assert after.pop("updater.log")
    assert after == before
    # The refusal came right after the fetch: nothing else was logged or done.
    assert run.log_lines()[-1] == f"INFO Fetching manifest from {channel_server.url('ptr')}manifest.json"


def test_a_second_updater_shows_the_lock_error_and_touches_nothing(window, updater, tmp_path):
    install_dir = tmp_path / "install"
    install_dir.mkdir()
    release = tmp_path / "release"
    held = subprocess.Popen([str(updater.path), "--install-dir", str(install_dir), "cleanup"],
                            env={**updater.env, "BM_PAUSE_AT": f"locked:{release}"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: pathlib.Path(f"{release}.reached").exists(), "the first updater's lock")
        run = window()
        wait_for(lambda: has_red_error(run), "the red error text")
        run.request_close()
        assert run.finish() == (0, "", "")
        # The worker stopped at the lock: no fetch, no state, no client.
        assert [line for line in run.log_lines() if "Fetching" in line] == []
        assert sorted(p.name for p in install_dir.iterdir()) == ["updater.log"]
    finally:
        release.touch()
        held.communicate(timeout=60)
    assert held.returncode == 0
