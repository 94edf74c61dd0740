"""Extraction of .tar.zst packages made by real tools (GNU tar, Python's tarfile, the zstd
command), through the extract_tool driver that runs the library operation with console logging.

Every test extracts into a destination inside its own temporary folder and checks the whole
result: the tree written (contents, modes, times, links), the exact log lines, the exact error,
and for hostile packages that nothing outside the destination changed.
"""
import dataclasses
import os
import pathlib
import random
import stat
import subprocess

import pytest

from fixtures.log_lines import log_entries
from fixtures.packages import (Device, Dir, Fifo, File, Hardlink, Symlink, build_tar_zst,
                               make_package, tar_bytes, zstd_frames)
from fixtures.updater import base_env, tool_path


@dataclasses.dataclass
class Extraction:
    returncode: int
    log: list  # (level, message)
    stderr: str

    def messages(self, level):
        return [message for line_level, message in self.log if line_level == level]


def extract(archive, destination, umask=None, log_filter="debug") -> Extraction:
    env = base_env(BM_LOG=log_filter)
    result = subprocess.run(
        [str(tool_path("extract_tool")), str(archive), str(destination)], env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120,
        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return Extraction(result.returncode, log_entries(result.stdout.splitlines()), result.stderr)


def snapshot(root: pathlib.Path, with_times=True) -> dict:
    """Everything below root, links not followed: file contents and permission bits (and times),
    link texts (and times), directories (no mode or time: extraction gives them none)."""
    tree = {}
    for folder, directories, files in os.walk(root):
        for name in directories + files:
            path = pathlib.Path(folder, name)
            info = path.lstat()
            relative = str(path.relative_to(root))
            time = info.st_mtime_ns if with_times else None
            if stat.S_ISLNK(info.st_mode):
                tree[relative] = ("link", os.readlink(path), time)
            elif stat.S_ISDIR(info.st_mode):
                tree[relative] = ("dir",)
            elif stat.S_ISREG(info.st_mode):
                tree[relative] = ("file", path.read_bytes(), stat.S_IMODE(info.st_mode), time)
            else:
                tree[relative] = ("special", stat.S_IFMT(info.st_mode))
    return tree


def plain(tree: dict) -> dict:
    """The tree without times, data shown as bytes with its mode."""
    result = {}
    for name, row in tree.items():
        if row[0] == "file":
            result[name] = (row[1], row[2])
        elif row[0] == "link":
            result[name] = ("->", row[1])
        else:
            result[name] = row[0]
    return result


# ---------------------------------------------------------------------------------------------
# Packages of a real folder


def make_game_folder(root: pathlib.Path, long_component: bool) -> pathlib.Path:
    """A folder with what packages hold: an executable, data of several sizes (one spanning
    several decoder buffers), an empty file, relative links, a hard link, a path too long for a
    plain tar header, and a non-ASCII name."""
    root.mkdir()
    (root / "bin").mkdir()
    (root / "bin" / "Brindlemar").write_bytes(b"\x7fELF game")
    (root / "bin" / "Brindlemar").chmod(0o755)
    os.link(root / "bin" / "Brindlemar", root / "bin" / "Brindlemar-hardlink")
    data = root / "data"
    data.mkdir()
    (data / "readme.txt").write_text("Welcome to Brindlemar\n")
    (data / "empty").write_bytes(b"")
    (data / "caf\u00e9.txt").write_text("non-ASCII name\n")
    (data / "private.cfg").write_bytes(b"secret=1\n")
    (data / "private.cfg").chmod(0o600)
    (data / "world.pak").write_bytes(random.Random(7).randbytes(3 * 1024 * 1024 + 123))
    # Longer than a tar header's name field: ustar prefix, GNU long name or pax path record.
    deep = data / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    (deep / ("f" * 70 + ".bin")).write_bytes(b"deep\n")
    if long_component:
        (data / ("n" * 120)).write_bytes(b"long name\n")
    os.symlink("data", root / "lib")
    os.symlink("../data/readme.txt", root / "bin" / "README")
    for number, path in enumerate(sorted(root.rglob("*"))):
        os.utime(path, ns=(0, 1_600_000_000_000_000_000 + number * 1_000_000_000),
                 follow_symlinks=False)
    return root


@pytest.mark.parametrize("tool,tar_format,frames", [
    ("gnu-tar", "gnu", 1),
    ("gnu-tar", "posix", 1),
    ("gnu-tar", "ustar", 1),
    ("gnu-tar", "posix", 3),
    ("python", "ustar", 1),
    ("python", "pax", 1),
    ("python", "gnu", 4),
])
def test_folder_round_trips(tmp_path, tool, tar_format, frames):
    source = make_game_folder(tmp_path / "source", long_component=tar_format != "ustar")
    package = build_tar_zst(source, tmp_path / "game.tar.zst", tool=tool, tar_format=tar_format,
                            frames=frames)
    destination = tmp_path / "install"

    first = extract(package, destination, log_filter="info")
    assert (first.returncode, first.stderr, first.log) == (0, "", [])
    assert snapshot(destination) == snapshot(source)
    game = destination / "bin" / "Brindlemar"
    assert game.stat().st_ino == (destination / "bin" / "Brindlemar-hardlink").stat().st_ino

    # Extracting the same package again replaces every entry, hard links and links included.
    second = extract(package, destination, log_filter="info")
    assert (second.returncode, second.stderr) == (0, "")
    assert snapshot(destination) == snapshot(source)


# ---------------------------------------------------------------------------------------------
# Path forms, modes and the entries around them

@pytest.mark.parametrize("entries,expected_tree,expected_debug", [
    ([File("./bin/game", b"a")],
     {"bin": "dir", "bin/game": (b"a", 0o644)}, ["Extracting: ./bin/game"]),
    ([File("bin//game", b"b")],
     {"bin": "dir", "bin/game": (b"b", 0o644)}, ["Extracting: bin/game"]),
    ([File("bin/./game", b"c"), Dir("bin/./sub//")],
     {"bin": "dir", "bin/game": (b"c", 0o644), "bin/sub": "dir"}, ["Extracting: bin/game"]),
    ([Dir("./")], {}, []),
    # No entries for a or a/b: the parents are made.
    ([File("a/b/c.txt", b"deep")],
     {"a": "dir", "a/b": "dir", "a/b/c.txt": (b"deep", 0o644)}, ["Extracting: a/b/c.txt"]),
    # Permission bits come from the archive whatever the umask (077 here).
    ([File("run", b"#!", mode=0o755), File("owner-only", mode=0o600), File("shared", mode=0o664)],
     {"run": (b"#!", 0o755), "owner-only": (b"", 0o600), "shared": (b"", 0o664)},
     ["Extracting: run", "Extracting: owner-only", "Extracting: shared"]),
], ids=["dot-slash", "double-separator", "dot-inside", "only-dot-entry",
        "parent-without-entry", "modes-under-umask-077"])
def test_path_forms_and_modes(tmp_path, entries, expected_tree, expected_debug):
    package = make_package(entries, tmp_path / "p.tar.zst")
    destination = tmp_path / "install"
    result = extract(package, destination, umask=0o077)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("DEBUG", line) for line in expected_debug]
    assert plain(snapshot(destination)) == expected_tree


def test_times_restored_on_files_and_links(tmp_path):
    package = make_package([File("f", b"x", mtime=1_234_567_890),
                            Symlink("l", "f", mtime=1_111_111_111)], tmp_path / "p.tar.zst")
    result = extract(package, tmp_path / "install")
    assert result.returncode == 0, result.stderr
    assert os.lstat(tmp_path / "install" / "f").st_mtime == 1_234_567_890
    assert os.lstat(tmp_path / "install" / "l").st_mtime == 1_111_111_111


def test_existing_entries_are_replaced_not_followed(tmp_path):
    destination = tmp_path / "install"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"untouched")
    (destination / "keep").mkdir(parents=True)
    (destination / "keep" / "mine.txt").write_bytes(b"player's file")
    (destination / "game.bin").write_bytes(b"the old and much longer content")
    (destination / "game.bin").chmod(0o600)
    os.symlink(outside / "secret", destination / "config")
    (destination / "was-file-now-link").write_bytes(b"old")
    (destination / "hard").write_bytes(b"old hard")
    package = make_package([
        File("game.bin", b"new", mode=0o755),
        File("config", b"from package"),
        Symlink("was-file-now-link", "game.bin"),
        Hardlink("hard", "game.bin"),
    ], tmp_path / "p.tar.zst")

    result = extract(package, destination)
    assert (result.returncode, result.stderr) == (0, "")
    assert plain(snapshot(destination)) == {
        "keep": "dir", "keep/mine.txt": (b"player's file", 0o644),
        "game.bin": (b"new", 0o755), "config": (b"from package", 0o644),
        "was-file-now-link": ("->", "game.bin"), "hard": (b"new", 0o755)}
    assert (outside / "secret").read_bytes() == b"untouched"


# ---------------------------------------------------------------------------------------------
# Hostile packages: nothing is ever written outside the destination

UNSAFE = "Skipping potentially unsafe path: {}"

HOSTILE = {
    "parent-component": (
        [File("../x", b"evil"), File("ok", b"fine")],
        [UNSAFE.format("../x")], {"ok": (b"fine", 0o644)}),
    "absolute-path": (
        [File("{outside}/abs", b"evil"), File("/etc/bm-updater-test", b"evil")],
        [UNSAFE.format("{outside}/abs"), UNSAFE.format("/etc/bm-updater-test")], {}),
    "dots-inside-name": (
        [File("data/a..b", b"evil")], [UNSAFE.format("data/a..b")], {}),
    "symlink-to-outside-folder": (
        [Symlink("lib", "{outside}"), File("lib/x", b"evil"), Dir("lib/sub/"),
         Symlink("lib/l", "x")],
        [UNSAFE.format("lib/x"), UNSAFE.format("lib/sub/"), UNSAFE.format("lib/l")],
        {"lib": ("->", "{outside}")}),
    "symlink-to-parent": (
        [Symlink("up", ".."), File("up/x", b"evil"), File("up/outside/secret", b"evil")],
        [UNSAFE.format("up/x"), UNSAFE.format("up/outside/secret")], {"up": ("->", "..")}),
    "hard-link-to-absolute-file": (
        [Hardlink("stolen", "{outside}/secret")], [UNSAFE.format("stolen")], {}),
    "hard-link-through-symlinked-folder": (
        [Symlink("etc", "{outside}"), Hardlink("stolen", "etc/secret")],
        [UNSAFE.format("stolen")], {"etc": ("->", "{outside}")}),
    "hard-link-up-the-tree": (
        [Hardlink("stolen", "../outside/secret")], [UNSAFE.format("stolen")], {}),
    "hard-link-to-outside-link-then-through-it": (
        [Symlink("lib", "{outside}"), Hardlink("lib2", "lib"), File("lib2/x", b"evil")],
        [UNSAFE.format("lib2/x")], {"lib": ("->", "{outside}"), "lib2": ("->", "{outside}")}),
    "link-inside-a-folder-then-through-it": (
        [File("lib/a", b"ok"), Symlink("lib/b", "{outside}"), File("lib/b/x", b"evil")],
        [UNSAFE.format("lib/b/x")], {"lib": "dir", "lib/a": (b"ok", 0o644),
                                     "lib/b": ("->", "{outside}")}),
    "file-over-link-to-outside-file": (
        [Symlink("game", "{outside}/secret"), File("game", b"evil")],
        [], {"game": (b"evil", 0o644)}),
    "setuid-setgid-sticky": (
        [File("suid", mode=0o4755), File("sgid", mode=0o2755), File("sticky", mode=0o1777)],
        [], {"suid": (b"", 0o755), "sgid": (b"", 0o755), "sticky": (b"", 0o777)}),
    "fifo-and-devices": (
        [Fifo("pipe"), Device("dev/null", "char", 1, 3), Device("dev/sda", "block", 8, 0)],
        ["Skipping FIFO entry: pipe", "Skipping character device entry: dev/null",
         "Skipping block device entry: dev/sda"], {}),
}


def fill_outside(value, outside):
    if isinstance(value, str):
        return value.replace("{outside}", str(outside))
    if isinstance(value, tuple):
        return tuple(fill_outside(part, outside) for part in value)
    if isinstance(value, dict):
        return {key: fill_outside(row, outside) for key, row in value.items()}
    if isinstance(value, list):
        return [fill_outside(item, outside) for item in value]
    if not dataclasses.is_dataclass(value):
        return value
    return dataclasses.replace(value, **{
        field.name: fill_outside(getattr(value, field.name), outside)
        for field in dataclasses.fields(value) if isinstance(getattr(value, field.name), str)})


@pytest.mark.parametrize("tar_format", ["pax", "gnu"])
@pytest.mark.parametrize("case", HOSTILE.keys())
def test_hostile_entries_stay_inside(tmp_path, case, tar_format):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"untouched")
    entries, warnings, expected_tree = fill_outside(HOSTILE[case], outside)
    package = make_package(entries, tmp_path / "packages" / "p.tar.zst", tar_format=tar_format)
    destination = tmp_path / "work" / "install"
    destination.mkdir(parents=True)
    before = snapshot(tmp_path)

    result = extract(package, destination)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.messages("WARN") == warnings
    assert plain(snapshot(destination)) == expected_tree
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if not k.startswith("work/install/")} == before
    assert not os.path.lexists("/etc/bm-updater-test")


def test_raw_name_bytes_are_shown_as_text(tmp_path):
    # A GNU header holds bytes, not text: the warning shows the invalid byte as U+FFFD.
    package = make_package([File("caf\u00e9..txt"), File("caf\u00e9.txt", b"kept")],
                           tmp_path / "p.tar.zst", tar_format="gnu", encoding="latin-1")
    result = extract(package, tmp_path / "install")
    assert result.returncode == 0, result.stderr
    assert result.log == [("WARN", UNSAFE.format("caf\ufffd..txt")),
                          ("DEBUG", "Extracting: caf\ufffd.txt")]
    assert os.listdir(os.fsencode(tmp_path / "install")) == [b"caf\xe9.txt"]


# ---------------------------------------------------------------------------------------------
# Damaged packages and failures

TAR = tar_bytes([File("first.txt", b"complete"), File("second.txt", b"abc" * 1000)])
BIG = tar_bytes([File("first.txt", b"complete"),
                 File("big.bin", random.Random(3).randbytes(3 * 1024 * 1024))])


def corrupt_magic(frame: bytes) -> bytes:
    return b"\0" + frame[1:]


def flip_last_byte(frame: bytes) -> bytes:
    return frame[:-1] + bytes([frame[-1] ^ 0x55])


def damaged(frames, keep=None):
    data = b"".join(frames)
    return data[:keep] if keep is not None else data


DAMAGED = {
    # The stream stops inside big.bin's data: first.txt is whole, big.bin fails.
    "truncated-inside-data": (
        lambda: damaged(zstd_frames([BIG]), keep=2 * 1024 * 1024),
        "Failed to extract: {destination}/big.bin", "Truncated zstd stream: the file ends inside a frame",
        {"first.txt": (b"complete", 0o644)}),
    "truncated-tar-header": (
        lambda: damaged(zstd_frames([TAR[:1024 + 100]])),
        "Failed to read archive entry", "Truncated tar archive",
        {"first.txt": (b"complete", 0o644)}),
    "corrupt-second-frame": (
        lambda: damaged([zstd_frames([TAR[:1024]])[0], corrupt_magic(zstd_frames([TAR[1024:]])[0])]),
        "Failed to read archive entry", "zstd: Unknown frame descriptor",
        {"first.txt": (b"complete", 0o644)}),
    "checksum-mismatch": (
        lambda: damaged([zstd_frames([TAR[:1024]])[0], flip_last_byte(zstd_frames([TAR[1024:]])[0])]),
        "Failed to read archive entry", "zstd: Restored data doesn't match checksum",
        {"first.txt": (b"complete", 0o644)}),
    "plain-tar": (lambda: TAR, "Failed to read archive entry", "zstd: Unknown frame descriptor", {}),
    "empty-file": (lambda: b"", "Failed to read archive entry",
                   "Truncated zstd stream: the file is empty", {}),
    "zstd-but-not-tar": (lambda: damaged(zstd_frames([b"hello world\n" * 100])),
                         "Failed to read archive entry", "Unrecognized archive format", {}),
}


@pytest.mark.parametrize("case", DAMAGED.keys())
def test_damaged_package_fails_after_whole_entries(tmp_path, case):
    make_bytes, message, cause, expected_tree = DAMAGED[case]
    package = tmp_path / "p.tar.zst"
    package.write_bytes(make_bytes())
    destination = tmp_path / "install"
    result = extract(package, destination)
    assert result.returncode == 1
    message = message.format(destination=destination)
    assert result.stderr == f"Error: {message}\n\nCaused by:\n    {cause}\n"
    assert {name: row for name, row in plain(snapshot(destination)).items()
            if name != "big.bin"} == expected_tree


@pytest.mark.parametrize("case", ["missing-package", "destination-is-a-file", "parent-is-a-file",
                                  "directory-in-the-way"])
def test_failures_name_their_cause(tmp_path, case):
    package = tmp_path / "p.tar.zst"
    destination = tmp_path / "install"
    if case == "missing-package":
        expected = f"Error: Failed to open archive: {package}\n\nCaused by:\n    No such file or directory\n"
    elif case == "destination-is-a-file":
        make_package([File("a")], package)
        destination.write_bytes(b"")
        expected = f"Error: create directory {destination}\n\nCaused by:\n    Not a directory\n"
    elif case == "parent-is-a-file":
        make_package([File("a", b"x"), File("a/b", b"y")], package)
        expected = f"Error: create directory {destination}/a\n\nCaused by:\n    Not a directory\n"
    else:
        make_package([Dir("x/"), File("x/y"), File("x", b"z")], package)
        expected = f"Error: Failed to extract: {destination}/x\n\nCaused by:\n    Is a directory\n"
    result = extract(package, destination)
    assert (result.returncode, result.stderr) == (1, expected)


def test_files_are_replaced_whole_and_the_top_manifest_comes_last(tmp_path):
    destination = tmp_path / "install"
    destination.mkdir()
    (destination / "manifest.json").write_bytes(b'{"version": "1"}')
    (destination / "data.bin").write_bytes(b"old data")
    entries = [File("manifest.json", b'{"version": "2"}'), File("Brindlemar", b"new client", mode=0o755),
               File("data.bin", b"new data"), File("sub/manifest.json", b"not the local version")]
    late = File("late.bin", os.urandom(3 << 20))
    # Cut inside the last entry: what came before is in place, the manifest held back is not.
    cut = tmp_path / "cut.tar.zst"
    cut.write_bytes(damaged(zstd_frames([tar_bytes(entries + [late])]), keep=1 << 20))
    result = extract(cut, destination)
    assert result.stderr.startswith(f"Error: Failed to extract: {destination}/late.bin\n")
    assert (destination / "manifest.json").read_bytes() == b'{"version": "1"}'
    assert (destination / "sub/manifest.json").read_bytes() == b"not the local version"
    assert sorted(os.listdir(destination)) == ["Brindlemar", "data.bin", "manifest.json", "sub"]

    # A running executable is replaced without "Text file busy"; an open file keeps its content.
    (destination / "Brindlemar").write_bytes((pathlib.Path("/bin/sleep")).read_bytes())
    (destination / "Brindlemar").chmod(0o755)
    running = subprocess.Popen([destination / "Brindlemar", "30"])
    try:
        (destination / "data.bin").write_bytes(b"old data")
        with open(destination / "data.bin", "rb") as held_open:
            result = extract(make_package(entries, tmp_path / "whole.tar.zst"), destination)
            assert (result.returncode, result.stderr) == (0, "")
            assert held_open.read() == b"old data"
    finally:
        running.kill()
        running.wait()
    assert (destination / "Brindlemar").read_bytes() == b"new client"
    assert (destination / "data.bin").read_bytes() == b"new data"
    assert (destination / "manifest.json").read_bytes() == b'{"version": "2"}'
