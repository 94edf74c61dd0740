"""First-time installation from a package file, as a player runs it: `bm-updater install PKG`
unpacks the package into the installation directory and writes the desktop entry under the
player's HOME (each test has its own)."""
import os
import pathlib
import re
import stat
import time

import pytest

from fixtures.log_lines import log_entries
from fixtures.packages import File, Symlink, build_tar_zst, make_package


def log_messages(stdout: str) -> list:
    """The messages after the header lines (the last names the signing keys), each with its level.
    The header is found by its text, as a directory with a line break in it spans two lines."""
    lines = stdout.splitlines()
    end = next(i for i, line in enumerate(lines) if " INFO Signing keys: " in line) + 1
    return log_entries(lines[end:])


def desktop_entry(directory: str, exec_directory: str | None = None) -> str:
    return ("[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brindlemar\n"
            "Comment=Brindlemar MMORPG\n"
            f'Exec="{exec_directory if exec_directory is not None else directory}/Brindlemar"\n'
            f"Path={directory}\n"
            f"Icon={directory}/icon.png\n"
            "Terminal=false\n"
            "Categories=Game;\n")


def entry_path(home) -> pathlib.Path:
    return pathlib.Path(home) / ".local" / "share" / "applications" / "brindlemar.desktop"


@pytest.fixture
def game_package(tmp_path) -> pathlib.Path:
    source = tmp_path / "game-source"
    (source / "data").mkdir(parents=True)
    (source / "Brindlemar").write_bytes(b"\x7fELF client")
    (source / "Brindlemar").chmod(0o755)
    (source / "icon.png").write_bytes(b"\x89PNG")
    (source / "data" / "world.pak").write_bytes(b"world v2")
    return build_tar_zst(source, tmp_path / "game.tar.zst")


def assert_game_installed(install_dir: pathlib.Path):
    assert (install_dir / "Brindlemar").read_bytes() == b"\x7fELF client"
    assert stat.S_IMODE((install_dir / "Brindlemar").stat().st_mode) == 0o755
    assert (install_dir / "icon.png").read_bytes() == b"\x89PNG"
    assert (install_dir / "data" / "world.pak").read_bytes() == b"world v2"


def test_install_into_new_deep_folder(updater, tmp_path, game_package):
    install_dir = tmp_path / "games" / "a" / "b" / "brindlemar"
    result = updater.run("--install-dir", install_dir, "install", game_package)
    assert (result.returncode, result.stderr) == (0, "")
    assert log_messages(result.stdout) == [
        ("INFO", f"Installing from {game_package}..."),
        ("INFO", f"Created desktop entry: {entry_path(updater.home)}"),
        ("INFO", f"Installation complete at {install_dir}"),
    ]
    assert_game_installed(install_dir)
    entry = entry_path(updater.home)
    assert entry.read_text() == desktop_entry(str(install_dir))
    assert stat.S_IMODE(entry.stat().st_mode) == 0o755
    # Installation writes neither an update state nor a manifest of its own.
    assert sorted(os.listdir(install_dir)) == ["Brindlemar", "data", "icon.png"]


def test_install_over_existing_installation(updater, tmp_path, game_package):
    install_dir = tmp_path / "install"
    (install_dir / "data").mkdir(parents=True)
    (install_dir / "data" / "world.pak").write_bytes(b"world v1, longer than the new one")
    (install_dir / "screenshots").mkdir()
    (install_dir / "screenshots" / "one.png").write_bytes(b"player's picture")
    state = b'{\n  "status": "Pending",\n  "startup_attempts": 2\n}'
    (install_dir / "update-state.json").write_bytes(state)
    entry = entry_path(updater.home)
    entry.parent.mkdir(parents=True)
    entry.write_text("stale entry that is much longer than the new one\n" * 20)

    result = updater.run("--install-dir", install_dir, "install", game_package)
    assert (result.returncode, result.stderr) == (0, "")
    assert_game_installed(install_dir)
    assert (install_dir / "screenshots" / "one.png").read_bytes() == b"player's picture"
    assert (install_dir / "update-state.json").read_bytes() == state
    assert entry.read_text() == desktop_entry(str(install_dir))


def test_install_killed_before_its_data_is_synced_claims_nothing_and_a_rerun_completes(
        updater, tmp_path, game_package):
    if "(test seams)" not in updater.run("--version").stdout:
        pytest.skip("this build has no kill points (configure with -DBM_TEST_SEAMS=ON)")
    install_dir = tmp_path / "install"
    killed = updater.run("--install-dir", install_dir, "install", game_package,
                         env={"BM_KILL_AT": "durable"})
    assert killed.returncode == -9, killed.stdout + killed.stderr
    assert not any("Installation complete" in message for _, message in log_messages(killed.stdout))
    assert not entry_path(updater.home).exists()
    again = updater.run("--install-dir", install_dir, "install", game_package)
    assert (again.returncode, again.stderr) == (0, "")
    assert_game_installed(install_dir)
    assert sorted(os.listdir(install_dir)) == ["Brindlemar", "data", "icon.png"]


def test_missing_package_writes_no_entry(updater, tmp_path):
    package = tmp_path / "nowhere.tar.zst"
    install_dir = tmp_path / "install"
    result = updater.run("--install-dir", install_dir, "install", package)
    assert result.returncode == 1
    assert result.stderr == (f"Error: Failed to open archive: {package}\n\n"
                             "Caused by:\n    No such file or directory\n")
    assert log_messages(result.stdout) == [("INFO", f"Installing from {package}...")]
    assert not entry_path(updater.home).exists()


def test_hostile_package_through_install(updater, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    package = make_package([Symlink("lib", str(outside)), File("lib/evil", b"x"),
                            File("Brindlemar", b"client", mode=0o755)], tmp_path / "p.tar.zst")
    install_dir = tmp_path / "install"
    result = updater.run("--install-dir", install_dir, "install", package)
    assert (result.returncode, result.stderr) == (0, "")
    assert ("WARN", "Skipping potentially unsafe path: lib/evil") in log_messages(result.stdout)
    assert os.listdir(outside) == []
    assert (install_dir / "Brindlemar").read_bytes() == b"client"


@pytest.mark.parametrize("case", ["install-dir-under-a-file", "applications-folder-under-a-file",
                                  "entry-is-a-folder", "line-feed-in-install-dir",
                                  "carriage-return-in-install-dir"])
def test_install_failures(updater, tmp_path, game_package, case):
    install_dir = tmp_path / "install"
    if case.endswith("-in-install-dir"):
        # Would add a second Exec key to the desktop entry.
        line_break, shown = ("\n", "\\n") if case.startswith("line-feed") else ("\r", "\\r")
        install_dir = tmp_path / f"game{line_break}Exec=/bin/echo pwned #"
        expected = ("Error: Installation directory contains a line break, which a desktop entry "
                    f'cannot hold: "{tmp_path}/game{shown}Exec=/bin/echo pwned #"\n')
    elif case == "install-dir-under-a-file":
        (tmp_path / "file").write_bytes(b"")
        install_dir = tmp_path / "file" / "install"
        expected = (f"Error: Failed to create installation directory {install_dir}\n\n"
                    "Caused by:\n    Not a directory\n")
    elif case == "applications-folder-under-a-file":
        (updater.home / ".local").write_bytes(b"")
        expected = "Error: Not a directory\n"
    else:
        entry_path(updater.home).mkdir(parents=True)
        expected = "Error: Failed to write .desktop file\n\nCaused by:\n    Is a directory\n"
    result = updater.run("--install-dir", install_dir, "install", game_package)
    assert (result.returncode, result.stderr) == (1, expected)
    messages = log_messages(result.stdout)
    assert messages[0] == ("INFO", f"Installing from {game_package}...")
    assert ("INFO", f"Installation complete at {install_dir}") not in messages
    if case.endswith("-in-install-dir"):
        assert not install_dir.exists()
        assert not entry_path(updater.home).parent.exists()
    elif case == "install-dir-under-a-file":
        assert not install_dir.exists()
    else:
        assert_game_installed(install_dir)  # extracted files stay after a later failure


def test_relative_install_dir_kept_as_given(updater, tmp_path, game_package):
    result = updater.run("--install-dir", "game", "install", game_package, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert_game_installed(tmp_path / "game")
    assert entry_path(updater.home).read_text() == desktop_entry("game")


def desktop_exec_arguments(exec_value: str) -> list:
    """The arguments a launcher reads from an Exec value, by the Desktop Entry rules: the string
    escapes first (\\s \\n \\t \\r \\\\), then the quoting (inside double quotes a backslash
    makes `"`, backtick, `$` and backslash literal), then %% as a literal percent sign."""
    text = re.sub(r"\\([sntr\\])",
                  lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), "\\"),
                  exec_value)
    arguments, current, started, quoted, index = [], "", False, False, 0
    while index < len(text):
        character = text[index]
        index += 1
        if quoted and character == "\\" and index < len(text) and text[index] in '"`$\\':
            current += text[index]
            index += 1
        elif character == '"':
            quoted, started = not quoted, True
        elif character == " " and not quoted:
            if started:
                arguments.append(current)
            current, started = "", False
        else:
            current, started = current + character, True
    assert not quoted, exec_value
    if started:
        arguments.append(current)
    return [argument.replace("%%", "%") for argument in arguments]


@pytest.mark.parametrize("name,exec_text", [
    ('we"ird $HOME', 'we\\\\"ird \\\\$HOME'),
    ("back\\slash`tick`", "back\\\\\\\\slash\\\\`tick\\\\`"),
    ('x" --evil "', 'x\\\\" --evil \\\\"'),
    ("100%f", "100%%f"),
    ("plain name", "plain name"),
])
def test_exec_line_quotes_unusual_directories(updater, tmp_path, game_package, name, exec_text):
    install_dir = tmp_path / name
    result = updater.run("--install-dir", install_dir, "install", game_package)
    assert (result.returncode, result.stderr) == (0, "")
    text = entry_path(updater.home).read_text()
    assert text == desktop_entry(str(install_dir), f"{tmp_path}/{exec_text}")
    exec_value = text.splitlines()[4].removeprefix("Exec=")
    assert desktop_exec_arguments(exec_value) == [f"{install_dir}/Brindlemar"]


def test_home_unset_uses_tmp(updater, tmp_path, game_package):
    entry = entry_path("/tmp")
    saved = entry.read_bytes() if entry.exists() else None
    install_dir = tmp_path / "install"
    try:
        result = updater.run("--install-dir", install_dir, "install", game_package,
                             unset=["HOME"])
        assert (result.returncode, result.stderr) == (0, "")
        assert entry.read_text() == desktop_entry(str(install_dir))
        assert stat.S_IMODE(entry.stat().st_mode) == 0o755
        assert_game_installed(install_dir)
    finally:
        if saved is None:
            entry.unlink(missing_ok=True)
        else:
            entry.write_bytes(saved)


def test_desktop_database_refreshed_when_present(updater, tmp_path, game_package):
    tools = tmp_path / "bin"
    tools.mkdir()
    record = tmp_path / "refreshed"
    fake = tools / "update-desktop-database"
    fake.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#" "$1" > "{record}.part"\n'
                    f'mv "{record}.part" "{record}"\n')
    fake.chmod(0o755)
    path = f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    result = updater.run("--install-dir", tmp_path / "install", "install", game_package,
                         env={"PATH": path})
    assert (result.returncode, result.stderr) == (0, "")
    # Started, not waited for: it may finish after the updater.
    deadline = time.monotonic() + 60
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert record.read_text() == f"1\n{entry_path(updater.home).parent}\n"


def test_missing_desktop_database_is_ignored(updater, tmp_path, game_package):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    result = updater.run("--install-dir", tmp_path / "install", "install", game_package,
                         env={"PATH": str(empty)})
    assert (result.returncode, result.stderr) == (0, "")
    assert entry_path(updater.home).read_text() == desktop_entry(str(tmp_path / "install"))
