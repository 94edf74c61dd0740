"""A channel with a built-in key, end to end: `bm-updater-test-key` (the updater built with the test
key for ptr) against nginx serving channels made by the real `bm-publish`. A signed update installs;
an unsigned, tampered or wrongly signed manifest, and an older signed build, are refused before
anything is written: installation, state and staging stay exactly as they were."""
import json
import os
import stat
import time

import pytest

from fixtures.client import player_files
from fixtures.install_state import write_state
from fixtures.log_lines import HEADER_COUNT, log_messages
from fixtures.publisher import (TEST_KEY, TEST_KEY_FINGERPRINT, bm_publish, keyed_updater_path,
                                publish_with_tool)

KEY_DESCRIPTION = f"ptr: Ed25519 key {TEST_KEY_FINGERPRINT} (verification enabled)"
NO_KEY_VERIFIES = ("Error: Manifest signature verification failed for channel ptr\n\nCaused by:\n"
                   "    no built-in key of the channel verifies the signature\n")
VERIFIED = f"INFO Manifest signature verified for ptr channel with Ed25519 key {TEST_KEY_FINGERPRINT}"


@pytest.fixture
def keyed(updater):
    updater.path = keyed_updater_path()
    return updater


def snapshot(install_dir):
    """Every entry below the installation with its kind, mode and content."""
    picture = {}
    for path in sorted(install_dir.rglob("*")):
        info = path.lstat()
        if stat.S_ISLNK(info.st_mode):
            picture[str(path)] = ("link", os.readlink(path))
        elif stat.S_ISDIR(info.st_mode):
            picture[str(path)] = ("dir", info.st_mode)
        else:
            picture[str(path)] = ("file", info.st_mode, path.read_bytes())
    return picture


def update(keyed, channel_server, install_dir, *more):
    return keyed.run("--channel", "ptr", "--install-dir", install_dir, *more, "update", "--no-launch",
                     env=channel_server.env)


def install_signed(keyed, channel_server, install_dir, version="1.0.0", build_number=5):
    publish_with_tool(channel_server.folder("ptr"), version, "ptr", player_files(version),
                      build_number=build_number, key=TEST_KEY, assets=b"assets of " + version.encode())
    result = update(keyed, channel_server, install_dir)
    assert result.returncode == 0, result.stderr
    return result


def test_signed_update_installs_and_status_names_the_key(keyed, channel_server, tmp_path):
    install_dir = tmp_path / "install"
    result = install_signed(keyed, channel_server, install_dir)
    header = result.stdout.splitlines()[:HEADER_COUNT]
    assert header[2].endswith(
        f"INFO Signing keys: INT: dev placeholder, GMT: dev placeholder, PTR: key {TEST_KEY_FINGERPRINT}, "
        "PROD: dev placeholder, DEV: always skipped")
    messages = log_messages(result.stdout)[HEADER_COUNT:]
    assert messages[:3] == ["INFO Checking for updates...", VERIFIED, "INFO Updating: 0.0.0 -> 1.0.0"]
    assert (install_dir / "data/level1.dat").read_text() == "level of 1.0.0"
    assert (install_dir / "assets.bmpak").read_bytes() == b"assets of 1.0.0"
    installed = json.loads((install_dir / "manifest.json").read_text())
    assert (installed["version"], installed["build_number"]) == ("1.0.0", 5)

    listing = keyed.run("--install-dir", install_dir, "status")
    assert f"Signing keys:\n  int: development placeholder (verification disabled)\n" \
           f"  gmt: development placeholder (verification disabled)\n  {KEY_DESCRIPTION}\n" in listing.stdout
    document = json.loads(keyed.run("--install-dir", install_dir, "--quiet", "--json", "status").stdout)
    assert document["signature_verification"]["ptr"] == {"enabled": True, "status": KEY_DESCRIPTION}
    assert document["signature_verification"]["int"]["enabled"] is False


def tamper(manifest_path):
    manifest = json.loads(manifest_path.read_text())
    manifest["files"][0]["size_bytes"] += 0  # re-indented below: that alone must not matter
    manifest["published_at"] = "2025-01-01T00:00:00Z"
    manifest_path.write_text(json.dumps(manifest, indent=4))


def sign_with_other_key(manifest_path, tmp_path):
    other = tmp_path / "other.pem"
    bm_publish("keygen", "--out", other)
    bm_publish("sign", manifest_path, "--key", other)


def unsign(manifest_path):
    manifest = json.loads(manifest_path.read_text())
    del manifest["signature"]
    manifest_path.write_text(json.dumps(manifest))


UNSIGNED = "Error: Manifest is not signed; channel ptr requires a signature\n"


@pytest.mark.parametrize("fault,error", [
    ("unsigned", UNSIGNED),
    ("tampered", NO_KEY_VERIFIES),
    ("wrong key", NO_KEY_VERIFIES),
    ("garbled", "Error: Manifest signature verification failed for channel ptr\n\nCaused by:\n"
                "    `signature` is not \"ed25519:\" followed by the base64 of 64 bytes\n"),
    ("downgrade", "Error: Manifest build 4 is older than the installed build 5; refusing to downgrade\n"),
])
def test_refused_manifest_changes_nothing(keyed, channel_server, tmp_path, fault, error):
    install_dir = tmp_path / "install"
    install_signed(keyed, channel_server, install_dir)
    # A settled state, which a run leaves alone unless it updates (a pending one counts starts).
    write_state(install_dir, status="success", new_version="1.0.0", old_version="0.0.0",
                startup_attempts=0)
    # A half-downloaded package in staging must survive the refusal too.
    staging = install_dir / ".staging"
    staging.mkdir(exist_ok=True)
    (staging / "partial.tar.zst").write_bytes(b"partial")
    before = snapshot(install_dir)
    folder = channel_server.folder("ptr")
    published = publish_with_tool(folder, "2.0.0", "ptr", player_files("2.0.0"),
                                  build_number=4 if fault == "downgrade" else 6, key=TEST_KEY)
    manifest_path = folder / "manifest.json"
    if fault == "unsigned":
        unsign(manifest_path)
    elif fault == "tampered":
        tamper(manifest_path)
    elif fault == "wrong key":
        sign_with_other_key(manifest_path, tmp_path)
    elif fault == "garbled":
        manifest_path.write_text(manifest_path.read_text().replace('"ed25519:', '"ed25519:AA'))
    requests_before = len(channel_server.requests())

    result = update(keyed, channel_server, install_dir)
    assert (result.returncode, result.stderr) == (1, error)
    assert snapshot(install_dir) == before
    # Only the manifest was asked for: no byte of the package was fetched. (nginx writes its log
    # line after the answer, so the line may come a moment after the updater is done.)
    deadline = time.monotonic() + 10
    while len(channel_server.requests()) == requests_before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [r.path for r in channel_server.requests()[requests_before:]] == ["/manifest.json"]

    check = keyed.run("--channel", "ptr", "--install-dir", install_dir, "check", env=channel_server.env)
    assert (check.returncode, check.stderr) == (1, error)
    assert published.package.exists()


def test_dev_and_unkeyed_channels_keep_the_placeholder(keyed, channel_server, tmp_path):
    publish_with_tool(channel_server.folder("int"), "1.0.0", "int", player_files("1.0.0"))
    result = keyed.run("--channel", "int", "--install-dir", tmp_path / "install", "update", "--no-launch",
                       env=channel_server.env)
    assert result.returncode == 0, result.stderr
    assert "WARN Manifest has no signature (ignored for int channel in development mode)" in \
        log_messages(result.stdout)
