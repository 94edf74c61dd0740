"""`bm-publish` with the standard tools on the other side: a signature verifies with
`openssl pkeyutl -verify -rawin` over the canonical bytes (computed here independently), GNU tar
lists and extracts a package exactly as packed, the same folder and time give the same package,
bm-updater installs from the channel, and every bad input is a clear error with its exit status."""
import base64
import json
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

from fixtures.channel import sha256_hex, write_tree
from fixtures.client import player_files
from fixtures.publisher import ROOT, TEST_KEY, TEST_PUBLIC_KEY, bm_publish, publish_with_tool

MTIME = 1_600_000_000


def canonical_bytes(manifest: dict) -> bytes:
    """RFC 8785 for what a manifest holds (ASCII member names, strings, integers below 2^53)."""
    document = {k: v for k, v in manifest.items() if k != "signature"}
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def game_folder(root: pathlib.Path) -> pathlib.Path:
    game = root / "game"
    write_tree(game, {"Brindlemar": (b"#!/bin/sh\n", 0o755), "data/level1.dat": b"level",
                      "data/\u00e9t\u00e9.txt": b"summer", "lib/libgame.so": (b"\x7fELF", 0o750)})
    (game / "lib/libgame.so.1").symlink_to("libgame.so")
    (game / "empty").mkdir()
    for path in [*game.rglob("*"), game]:
        os.utime(path, (MTIME, MTIME), follow_symlinks=False)
    return game


def tree_entries(root: pathlib.Path) -> list:
    """What a file list says of the tree under root (bm-files.json itself left out), by path."""
    entries = []
    for path in sorted(root.rglob("*"), key=lambda p: p.relative_to(root).as_posix()):
        name = path.relative_to(root).as_posix()
        info = path.lstat()
        if name == "bm-files.json":
            continue
        if stat.S_ISLNK(info.st_mode):
            entries.append({"path": name, "type": "link", "target": os.readlink(path)})
        elif stat.S_ISDIR(info.st_mode):
            entries.append({"path": name, "type": "directory", "mode": stat.S_IMODE(info.st_mode)})
        else:
            entries.append({"path": name, "type": "file", "mode": stat.S_IMODE(info.st_mode),
                            "size": info.st_size, "sha256": sha256_hex(path)})
    return entries


def test_signature_verifies_with_openssl_over_the_canonical_bytes(tmp_path):
    published = publish_with_tool(tmp_path / "www", "1.2.3", "ptr", {"Brindlemar": b"x"},
                                  build_number=7, key=TEST_KEY, assets=b"bundle")
    manifest = published.manifest
    assert manifest["signature"].startswith("ed25519:")
    (tmp_path / "message").write_bytes(canonical_bytes(manifest))
    (tmp_path / "signature").write_bytes(base64.b64decode(manifest["signature"][len("ed25519:"):]))
    subprocess.run(["openssl", "pkey", "-in", TEST_KEY, "-pubout", "-out", tmp_path / "public.pem"], check=True)
    verify = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", tmp_path / "public.pem",
                             "-rawin", "-in", tmp_path / "message", "-sigfile", tmp_path / "signature"],
                            capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    # And the other way round: bm-publish verify reads what it wrote, and refuses a changed byte.
    assert bm_publish("verify", tmp_path / "www/manifest.json", "--public-key", TEST_PUBLIC_KEY).returncode == 0
    manifest["build_number"] = 8
    (tmp_path / "www/manifest.json").write_text(json.dumps(manifest))
    refused = bm_publish("verify", tmp_path / "www/manifest.json", "--public-key", TEST_PUBLIC_KEY, check=False)
    assert (refused.returncode, refused.stderr) == (
        1, "Error: Manifest signature verification failed for channel ptr\n\nCaused by:\n"
           "    no built-in key of the channel verifies the signature\n")


def test_gnu_tar_lists_and_extracts_the_package_as_packed(tmp_path):
    game = game_folder(tmp_path)
    bm_publish("pack", "--input", game, "--version", "2.0", "--build-number", 3, "--channel", "dev",
               "--out", tmp_path / "www", env={"SOURCE_DATE_EPOCH": str(MTIME)})
    package = tmp_path / "www/brindlemar-2.0-linux-x64.tar.zst"
    listing = subprocess.run(["tar", "--zstd", "-tvf", package, "--numeric-owner"], check=True,
                             capture_output=True, text=True).stdout.splitlines()
    assert [(line.split()[0], line.split()[1], " ".join(line.split()[5:])) for line in listing] == [
        ("-rwxr-xr-x", "0/0", "Brindlemar"),
        ("-rw-r--r--", "0/0", "bm-files.json"),
        ("drwxr-xr-x", "0/0", "data/"),
        ("-rw-r--r--", "0/0", "data/level1.dat"),
        ("-rw-r--r--", "0/0", "data/\u00e9t\u00e9.txt"),
        ("drwxr-xr-x", "0/0", "empty/"),
        ("drwxr-xr-x", "0/0", "lib/"),
        ("-rwxr-x---", "0/0", "lib/libgame.so"),
        ("lrwxrwxrwx", "0/0", "lib/libgame.so.1 -> libgame.so"),
        ("-rw-r--r--", "0/0", "manifest.json"),
    ]
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "--zstd", "-xf", package, "-C", out], check=True)
    for path in game.rglob("*"):
        copy = out / path.relative_to(game)
        assert copy.lstat().st_mode == path.lstat().st_mode, path
        assert copy.lstat().st_mtime == MTIME, path
        if path.is_file() and not path.is_symlink():
            assert copy.read_bytes() == path.read_bytes()
    assert os.readlink(out / "lib/libgame.so.1") == "libgame.so"
    inner = json.loads((out / "manifest.json").read_text())
    assert inner == {"version": "2.0", "channel": "dev", "build_number": 3,
                     "published_at": "2020-09-13T12:26:40Z",
                     "files": [{"platform": "linux-x64", "available": True,
                                "url": "brindlemar-2.0-linux-x64.tar.zst"}]}
    assert json.loads((out / "bm-files.json").read_text()) == {
        "format": 1, "version": "2.0", "entries": tree_entries(out)}
    channel = json.loads((tmp_path / "www/manifest.json").read_text())
    entry = channel["files"][0]
    assert (entry["size_bytes"], entry["unpacked_size_bytes"]) == (
        package.stat().st_size, sum(p.stat().st_size for p in out.rglob("*") if p.is_file() and not p.is_symlink()))
    assert "signature" not in channel


def test_same_folder_and_time_give_the_same_package(tmp_path):
    game = game_folder(tmp_path)
    digests = []
    for run in range(2):
        bm_publish("pack", "--input", game, "--version", "2.0", "--build-number", 3, "--channel", "dev",
                   "--out", tmp_path / f"www{run}", "--level", 19, env={"SOURCE_DATE_EPOCH": str(MTIME)})
        digests.append((tmp_path / f"www{run}/brindlemar-2.0-linux-x64.tar.zst").read_bytes())
    assert digests[0] == digests[1]
    # Nothing but the published files is left in the channel folder.
    assert sorted(p.name for p in (tmp_path / "www0").iterdir()) == [
        "brindlemar-2.0-linux-x64.tar.zst", "manifest.json"]


def test_updater_installs_and_updates_from_a_published_channel(updater, channel_server, tmp_path):
    install_dir = tmp_path / "install"
    for version in ("1.0.0", "1.1.0"):
        publish_with_tool(channel_server.folder("dev"), version, "dev", player_files(version),
                          assets=version.encode())
        result = updater.run("--install-dir", install_dir, "update", "--no-launch", env=channel_server.env)
        assert result.returncode == 0, result.stderr
        assert (install_dir / "data/level1.dat").read_text() == f"level of {version}"
        assert json.loads((install_dir / "manifest.json").read_text())["version"] == version
        assert (install_dir / "assets.bmpak").read_bytes() == version.encode()


def test_keygen_writes_a_private_key_once(tmp_path):
    key = tmp_path / "k.pem"
    made = bm_publish("keygen", "--out", key)
    public = made.stdout.strip()
    assert len(base64.b64decode(public, validate=True)) == 32
    assert key.stat().st_mode & 0o777 == 0o600
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    assert base64.b64encode(der[-32:]).decode() == public
    again = bm_publish("keygen", "--out", key, check=False)
    assert (again.returncode, again.stderr) == (1, f"Error: Failed to create {key}\n\nCaused by:\n    File exists\n")


@pytest.mark.parametrize("case", ["missing input", "rsa key", "unreadable key", "bad version",
                                  "output inside input", "usage"])
def test_bad_input_is_a_clear_error(tmp_path, case):
    game = game_folder(tmp_path)
    args = ["pack", "--input", game, "--version", "1.0", "--build-number", 1, "--channel", "dev",
            "--out", tmp_path / "www"]
    expected_status, expected = 1, None
    if case == "missing input":
        args[2] = tmp_path / "nowhere"
        expected = f"Error: Input folder {tmp_path / 'nowhere'} does not exist or is not a folder\n"
    elif case == "rsa key":
        subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", tmp_path / "rsa.pem"], check=True, capture_output=True)
        args += ["--key", tmp_path / "rsa.pem"]
        expected = f"Error: {tmp_path / 'rsa.pem'} holds a RSA key; an Ed25519 key is needed\n"
    elif case == "unreadable key":
        args += ["--key", tmp_path / "none.pem"]
        expected = (f"Error: Failed to read private key {tmp_path / 'none.pem'}\n\nCaused by:\n"
                    "    No such file or directory\n")
    elif case == "bad version":
        args[4] = "../1.0"
        expected = 'Error: Invalid version "../1.0": use letters, digits and . _ - +\n'
    elif case == "output inside input":
        args[-1] = game / "www"
        expected = f"Error: Channel folder {game / 'www'} is inside the input folder {game}\n"
    elif case == "usage":
        args = ["pack", "--input", game]
        expected_status = 2
    result = bm_publish(*args, check=False)
    assert result.returncode == expected_status, result.stderr
    if expected is not None:
        assert result.stderr == expected
    assert not (tmp_path / "www").exists()


def test_a_bad_key_setting_fails_the_configure_naming_the_variable(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("cmake not installed")
    env = dict(os.environ, BM_UPDATE_PUBLIC_KEY_GMT=f"{TEST_PUBLIC_KEY},AAAA")
    result = subprocess.run(["cmake", "-S", ROOT, "-B", tmp_path / "build", "-G", "Ninja",
                             "-DBUILD_TESTING=OFF"], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    assert 'BM_UPDATE_PUBLIC_KEY_GMT: "AAAA" is not the standard base64 of a raw 32-byte' in \
        " ".join(result.stderr.split())
