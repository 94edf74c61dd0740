"""Window mode as a player meets it: the real bm-updater started without a terminal, its progress
window on a private Xvfb server, closed the way a window manager closes it.

Each test starts its own X server on a free display number (Xvfb -displayfd) and stops it again.
Pixels are read from screenshots taken with ImageMagick's import as 8-bit PPM.
"""
import contextlib
import os
import pathlib
import re
import select
import socket
import subprocess
import time

import pytest
from Xlib import X, display as xdisplay, protocol

from conftest import updater_path

WAIT_SECONDS = 60  # only a limit for waiting on a condition; nothing is timed
ERROR_RED = (255, 0, 0)
BUTTON_COLOUR = (34, 68, 108)  # the toolkit's default button over its default panel


@contextlib.contextmanager
def xvfb():
    """A private X server; yields its DISPLAY text."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], WAIT_SECONDS)
            chunk = os.read(read_end, 16) if ready else b""
            assert chunk, "Xvfb did not report its display number"
            number += chunk
        yield f":{number.decode().strip()}"
    finally:
        os.close(read_end)
        server.terminate()
        server.wait()


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    pytest.fail(f"gave up waiting for {what}")


class WindowRun:
    """bm-updater without a subcommand and with its output in a pipe, so it opens its window."""

    def __init__(self, updater, display, install_dir, extra_env=None):
        env = dict(updater.env)
        env.update({"DISPLAY": display, "BM_UPDATE_DOMAIN": "localhost:1"})
        env.update(extra_env or {})
        self.display = display
        self.install_dir = install_dir
        self.process = subprocess.Popen(
            [str(updater_path()), "--install-dir", str(install_dir)], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.x = xdisplay.Display(display)
        self.window = wait_for(self.find_window, "the progress window")

    def find_window(self):
        for child in self.x.screen().root.query_tree().children:
            name = child.get_wm_name()
            if isinstance(name, str) and name.startswith("Brindlemar Updater - "):
                return child
        assert self.process.poll() is None, self.process.communicate()
        return None

    def log_lines(self):
        """updater.log without the time column: "INFO message"."""
        text = (self.install_dir / "updater.log").read_text()
        return [line.split(" ", 1)[1].lstrip() for line in text.splitlines()]

    def screenshot(self, fmt="ppm"):
        geometry = self.window.get_geometry()
        return subprocess.run(
            ["import", "-display", self.display, "-window", "root", "-crop",
             f"{geometry.width}x{geometry.height}+{geometry.x}+{geometry.y}", "-depth", "8",
             f"{fmt}:-"], check=True, capture_output=True).stdout

    def pixels(self):
        """(width, height, rows of RGB tuples) of the window as it is on screen now."""
        data = self.screenshot()
        magic, size, maxval, body = data.split(b"\n", 3)
        assert (magic, maxval) == (b"P6", b"255")
        width, height = map(int, size.split())
        rows = [[tuple(body[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                for y in range(height)]
        return width, height, rows

    def request_close(self):
        """What a window manager does for the title bar's close button: WM_DELETE_WINDOW."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=self.window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        self.window.send_event(event, event_mask=X.NoEventMask)
        self.x.sync()

    def finish(self):
        try:
            out, err = self.process.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            pytest.fail(f"the updater did not end after its window closed: {err}")
        self.x.close()
        return self.process.returncode, out, err

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


@pytest.fixture
def window(updater, tmp_path):
    """Opens the window with an installation directory in tmp_path; yields a factory."""
    runs = []
    with xvfb() as display:
        def open_window(extra_env=None):
            run = WindowRun(updater, display, tmp_path / "install", extra_env)
            runs.append(run)
            return run
        yield open_window
        for run in runs:
            run.stop()


def find_pixels(rows, colour):
    return [(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row) if pixel == colour]


def has_red_error(run):
    _, _, rows = run.pixels()
    return len(find_pixels(rows, ERROR_RED)) > 100


def test_window_has_its_title_and_a_fixed_size(window):
    run = window()
    build = wait_for(lambda: [line for line in run.log_lines() if line.startswith("INFO Build: ")],
                     "the build line")[0].removeprefix("INFO Build: ")
    title = f"Brindlemar Updater - DEV/{build}"
    assert run.window.get_wm_name() == title
    assert run.window.get_wm_class() == (title, title)  # the title is also the application name
    info = subprocess.run(["xwininfo", "-display", run.display, "-id", str(run.window.id)],
                          check=True, capture_output=True, text=True).stdout
    assert re.search(r"^\s*Width: 400$", info, re.M) and re.search(r"^\s*Height: 220$", info, re.M)
    hints = run.window.get_wm_normal_hints()
    assert (hints.min_width, hints.min_height, hints.max_width, hints.max_height) == (400, 220, 400, 220)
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
    assert fetching.startswith("INFO Fetching manifest from ")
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
        wait_for(lambda: any(line.startswith("INFO Fetching manifest from ")
                             for line in run.log_lines()), "the fetch to start")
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
    assert len(lines) == 2 and lines[0].startswith("INFO GUI mode starting: ")
