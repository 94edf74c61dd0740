"""Shared pieces of the end-to-end tests: the built executable and a way to run it as a user would.

Fixture modules under fixtures/ (the HTTPS servers, the package publisher, ...) are loaded as
plugins, so each can be added without touching this file.
"""
import os
import pathlib
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# tls_server holds no fixtures (the shell scripts run it too); https imports it.
NOT_PLUGINS = {"__init__", "tls_server"}
pytest_plugins = sorted(
    f"fixtures.{p.stem}" for p in (HERE / "fixtures").glob("*.py") if p.stem not in NOT_PLUGINS
)


def updater_path() -> pathlib.Path:
    return pathlib.Path(os.environ.get("BM_UPDATER", ROOT / "build" / "release" / "bm-updater"))


def tool_path(name: str) -> pathlib.Path:
    """A test driver built from tests/tools/NAME.cpp."""
    return pathlib.Path(os.environ.get("BM_TOOLS", ROOT / "build" / "release" / "tools")) / name


class Updater:
    """Runs the real bm-updater with a clean, controlled environment."""

    def __init__(self, home: pathlib.Path):
        self.path = updater_path()
        self.home = home
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "NO_COLOR": "1",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def run(self, *args, env=None, unset=(), cwd=None, timeout=120, input=None, stdout=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        for name in unset:
            full_env.pop(name, None)
        return subprocess.run(
            [str(self.path), *map(str, args)],
            env=full_env,
            cwd=cwd,
            timeout=timeout,
            input=input,
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )


@pytest.fixture
def updater(tmp_path) -> Updater:
    home = tmp_path / "home"
    home.mkdir()
    return Updater(home)
