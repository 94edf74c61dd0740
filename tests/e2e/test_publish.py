"""`bm-publish` with the standard tools on the other side: a signature verifies with
`openssl pkeyutl -verify -rawin` over the canonical bytes (computed here independently), GNU tar
lists and extracts a package exactly as packed, the same folder and time give the same package,
bm-updater installs from the channel, and every bad input is a clear error with its exit status."""
import base64
import json
import os
import pathlib
import random
import shutil
import stat
import subprocess

import pytest

from fixtures.channel import sha256_hex, write_tree
from fixtures.client import player_files
from fixtures.publisher import ROOT, TEST_KEY, TEST_PUBLIC_KEY, bm_publish, publish_with_tool
from fixtures.updater import tool_path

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


# --- Delta packages -------------------------------------------------------------------------------

SEGMENT = 8 << 20
DELTA_EPOCH = {"SOURCE_DATE_EPOCH": str(MTIME)}


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def version_folders(root: pathlib.Path):
    """v1 and v2 of a game: every kind of change a patch release makes."""
    big = random_bytes(SEGMENT + (1 << 20), 1)  # over one segment
    changed = random_bytes(300_000, 2)
    v1 = {"Brindlemar": (b"#!/bin/sh\nexit 0\n", 0o755), "big.pak": big,
          "data/changed.dat": changed, "data/unchanged.dat": random_bytes(50_000, 3),
          "data/mode.sh": b"echo mode\n", "data/gone.txt": b"gone", "data/emptied.dat": b"not yet empty",
          "data/rewritten.bin": random_bytes(20_000, 4), "olddir/deep/x.txt": b"x",
          "lib/libgame.so.1.0": b"\x7fELF 1.0"}
    v2 = dict(v1)
    del v2["data/gone.txt"], v2["olddir/deep/x.txt"], v2["lib/libgame.so.1.0"]
    v2.update({"big.pak": big[:1000] + b"inserted" + big[1000:5_000_000] + b"\0" * 100 + big[5_000_100:],
               "data/changed.dat": changed[:100_000] + b"edit" + changed[100_004:],
               "data/mode.sh": (b"echo mode\n", 0o755), "data/emptied.dat": b"",
               "data/rewritten.bin": random_bytes(20_000, 5), "data/added.txt": b"added",
               "data/zero.dat": b"", "lib/libgame.so.1.1": b"\x7fELF 1.1"})
    folders = []
    for name, files, target in (("v1", v1, "libgame.so.1.0"), ("v2", v2, "libgame.so.1.1")):
        folder = root / name
        write_tree(folder, files)
        (folder / "lib/libgame.so.1").symlink_to(target)
        folders.append(folder)
    return folders


def pack(folder, version, out, *extra, build_number=1, check=True):
    return bm_publish("pack", "--input", folder, "--version", version, "--build-number", build_number,
                      "--channel", "dev", "--out", out, "--level", 3, *extra, env=DELTA_EPOCH, check=check)


def unpack(package: pathlib.Path, destination: pathlib.Path) -> pathlib.Path:
    destination.mkdir(parents=True)
    subprocess.run(["tar", "-I", "zstd", "-xf", package, "-C", destination], check=True)
    return destination


def tree_state(root: pathlib.Path) -> dict:
    """Every entry with its type, permission bits, target or content."""
    state = {}
    for path in root.rglob("*"):
        info = path.lstat()
        content = os.readlink(path) if path.is_symlink() else None if path.is_dir() else path.read_bytes()
        state[path.relative_to(root).as_posix()] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode)
                                                    if not path.is_symlink() else 0, content)
    return state


def apply_patch(old: pathlib.Path, patch: pathlib.Path, out: pathlib.Path, description: dict, size: int) -> str:
    result = subprocess.run([str(a) for a in (tool_path("patch_tool"), old, patch, out, description["segment_bytes"],
                                              description["margin_bytes"], size)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def rebuild(old_tree: pathlib.Path, members: pathlib.Path, description: dict, target: pathlib.Path):
    """What an updater makes of the old tree and the delta's members, by the description alone."""
    shutil.copytree(old_tree, target, symlinks=True)
    for path in sorted(description["removed"], reverse=True):
        victim = target / path
        if victim.is_dir() and not victim.is_symlink():
            victim.rmdir()
        else:
            victim.unlink()
    for entry in description["entries"]:
        path = target / entry["path"]
        if entry["type"] == "directory":
            path.mkdir(exist_ok=True)
        elif entry["type"] == "link":
            path.unlink(missing_ok=True)
            path.symlink_to(entry["target"])
            continue
        elif entry["source"] == "patch":
            built = members / (entry["data"] + ".built")
            assert apply_patch(old_tree / entry["path"], members / entry["data"], built, description,
                               entry["size"]) == entry["sha256"]
            shutil.move(built, path)
        elif entry["source"] == "whole":
            shutil.copyfile(members / entry["data"], path)
        path.chmod(entry["mode"])
    shutil.copyfile(members / "bm-files.json", target / "bm-files.json")


def test_delta_from_the_previous_version_rebuilds_the_new_tree(tmp_path):
    v1, v2 = version_folders(tmp_path)
    www = tmp_path / "www"
    pack(v1, "1.0", www)
    packed = pack(v2, "1.1", www, build_number=2)
    delta = www / "brindlemar-1.0-to-1.1-linux-x64.delta.tar.zst"
    assert f"Wrote {delta} (delta from 1.0, {delta.stat().st_size} bytes, sha256 {sha256_hex(delta)})" in packed.stdout
    # The earlier package stays; the manifest lists the delta beside the full package.
    assert sorted(p.name for p in www.iterdir()) == [
        "brindlemar-1.0-linux-x64.tar.zst", delta.name, "brindlemar-1.1-linux-x64.tar.zst", "manifest.json"]
    entry = json.loads((www / "manifest.json").read_text())["files"][0]
    assert entry["deltas"] == [{"from_version": "1.0", "url": delta.name, "sha256": sha256_hex(delta),
                                "size_bytes": delta.stat().st_size}]
    assert delta.stat().st_size < entry["size_bytes"] / 20

    members = unpack(delta, tmp_path / "members")
    listing = subprocess.run(["tar", "-I", "zstd", "-tf", delta], check=True, capture_output=True,
                             text=True).stdout.split()
    description = json.loads((members / "bm-delta.json").read_text())
    data_members = [e["data"] for e in description["entries"] if e.get("source") in ("patch", "whole")]
    assert listing == ["bm-delta.json", "bm-files.json", *data_members]
    assert data_members == [f"data/{i:06}" for i, e in enumerate(description["entries"]) if "data" in e]

    old = unpack(www / "brindlemar-1.0-linux-x64.tar.zst", tmp_path / "old")
    new = unpack(www / "brindlemar-1.1-linux-x64.tar.zst", tmp_path / "new")
    assert (members / "bm-files.json").read_bytes() == (new / "bm-files.json").read_bytes()
    assert {k: description[k] for k in ("format", "version", "from_version", "segment_bytes", "margin_bytes")} == {
        "format": 1, "version": "1.1", "from_version": "1.0", "segment_bytes": SEGMENT, "margin_bytes": 4 << 20}
    # The new tree's every entry, each file with where it comes from.
    listed = [{k: v for k, v in e.items() if k not in ("source", "data", "base_sha256", "base_size")}
              for e in description["entries"]]
    assert listed == tree_entries(new)
    sources = {e["path"]: e["source"] for e in description["entries"] if e["type"] == "file"}
    assert sources == {
        "Brindlemar": "unchanged", "big.pak": "patch", "data/added.txt": "whole",
        "data/changed.dat": "patch", "data/emptied.dat": "whole", "data/mode.sh": "unchanged",
        "data/rewritten.bin": "whole", "data/unchanged.dat": "unchanged", "data/zero.dat": "whole",
        "lib/libgame.so.1.1": "whole", "manifest.json": "whole"}
    for e in description["entries"]:
        if e.get("source") == "patch":
            assert (e["base_sha256"], e["base_size"]) == (sha256_hex(old / e["path"]), (old / e["path"]).stat().st_size)
        if e.get("source") == "whole":
            assert (members / e["data"]).read_bytes() == (new / e["path"]).read_bytes()
    assert description["removed"] == ["data/gone.txt", "lib/libgame.so.1.0", "olddir", "olddir/deep",
                                      "olddir/deep/x.txt"]
    # A one-segment patch is an ordinary zstd frame with the old file as its prefix.
    changed = next(e for e in description["entries"] if e["path"] == "data/changed.dat")
    subprocess.run(["zstd", "-q", "-d", f"--patch-from={old / 'data/changed.dat'}", members / changed["data"],
                    "-o", tmp_path / "changed.out"], check=True)
    assert (tmp_path / "changed.out").read_bytes() == (new / "data/changed.dat").read_bytes()

    rebuild(old, members, description, tmp_path / "rebuilt")
    assert tree_state(tmp_path / "rebuilt") == tree_state(new)


def test_signed_manifest_covers_the_deltas_and_a_larger_delta_is_still_listed(tmp_path):
    www = tmp_path / "www"
    for version, seed in (("1.0", 1), ("1.1", 2)):
        write_tree(tmp_path / version, {"data.bin": random_bytes(100_000, seed)})
        pack(tmp_path / version, version, www, "--key", TEST_KEY, build_number=int(seed))
    entry = json.loads((www / "manifest.json").read_text())["files"][0]
    delta = www / "brindlemar-1.0-to-1.1-linux-x64.delta.tar.zst"
    # Nothing of the old file helps: the delta ships it whole and is larger than the package.
    assert delta.stat().st_size > entry["size_bytes"]
    assert entry["deltas"] == [{"from_version": "1.0", "url": delta.name, "sha256": sha256_hex(delta),
                                "size_bytes": delta.stat().st_size}]
    assert bm_publish("verify", www / "manifest.json", "--public-key", TEST_PUBLIC_KEY).returncode == 0
    manifest = json.loads((www / "manifest.json").read_text())
    manifest["files"][0]["deltas"][0]["size_bytes"] += 1
    (www / "manifest.json").write_text(json.dumps(manifest))
    assert bm_publish("verify", www / "manifest.json", "--public-key", TEST_PUBLIC_KEY, check=False).returncode == 1


def test_deltas_from_named_versions_are_deterministic(tmp_path):
    for version in ("1", "2", "3"):
        write_tree(tmp_path / version, {"a.txt": f"a of {version}\n" * 1000, f"only-{version}": b"x"})
    pack(tmp_path / "1", "1", tmp_path / "releases")
    unpack(tmp_path / "releases/brindlemar-1-linux-x64.tar.zst", tmp_path / "installed-1")
    pack(tmp_path / "2", "2", tmp_path / "releases", "--no-delta")
    unpack(tmp_path / "releases/brindlemar-2-linux-x64.tar.zst", tmp_path / "installed-2")
    names = ["brindlemar-1-to-3-linux-x64.delta.tar.zst", "brindlemar-2-to-3-linux-x64.delta.tar.zst"]
    assert not (tmp_path / "releases/brindlemar-1-to-2-linux-x64.delta.tar.zst").exists()
    for run in ("a", "b"):
        # A package and an installed folder, each naming its version in its manifest.json.
        pack(tmp_path / "3", "3", tmp_path / run, "--delta-from", tmp_path / "releases/brindlemar-1-linux-x64.tar.zst",
             "--delta-from", tmp_path / "installed-2")
        deltas = json.loads((tmp_path / run / "manifest.json").read_text())["files"][0]["deltas"]
        assert [(d["from_version"], d["url"]) for d in deltas] == [("1", names[0]), ("2", names[1])]
    for name in names:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    description = json.loads(subprocess.run(["tar", "-I", "zstd", "-xOf", tmp_path / "a" / names[1], "bm-delta.json"],
                                            check=True, capture_output=True).stdout)
    assert (description["from_version"], description["removed"]) == ("2", ["only-2"])


@pytest.mark.parametrize("case", ["folder without manifest", "same version", "missing base", "two of one version",
                                  "no-delta with delta-from"])
def test_bad_delta_bases_are_clear_errors(tmp_path, case):
    write_tree(tmp_path / "game", {"a.txt": b"a"})
    write_tree(tmp_path / "plain", {"a.txt": b"old"})
    www = tmp_path / "www"
    pack(tmp_path / "game", "1.0", www)
    unpack(www / "brindlemar-1.0-linux-x64.tar.zst", tmp_path / "installed")
    package = www / "brindlemar-1.0-linux-x64.tar.zst"
    args, status = {
        "folder without manifest": (["--delta-from", tmp_path / "plain"], 1),
        "same version": (["--delta-from", tmp_path / "installed"], 1),
        "missing base": (["--delta-from", tmp_path / "nowhere"], 1),
        "two of one version": (["--delta-from", package, "--delta-from", tmp_path / "installed"], 1),
        "no-delta with delta-from": (["--no-delta", "--delta-from", package], 2),
    }[case]
    version = "1.0" if case == "same version" else "2.0"
    result = pack(tmp_path / "game", version, www, *args, check=False)
    assert result.returncode == status, result.stderr
    expected = {
        "folder without manifest": f"Error: {tmp_path / 'plain'} holds no manifest.json: --delta-from takes a full "
                                   "package or the folder of an installed or unpacked version\n",
        "same version": "Error: A delta from version 1.0 to itself was asked for\n",
        "missing base": f"Error: --delta-from {tmp_path / 'nowhere'}: no such folder or package\n",
        "two of one version": "Error: Two --delta-from give version 1.0\n",
    }.get(case)
    if expected:
        assert result.stderr == expected
    # Nothing was published: the channel still names 1.0 alone.
    assert sorted(p.name for p in www.iterdir()) == ["brindlemar-1.0-linux-x64.tar.zst", "manifest.json"]
