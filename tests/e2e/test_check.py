"""`check` end to end: the real executable asks nginx (TLS, a CA made by the test) for the channel's
manifest and answers by exit status, log lines or the JSON document. Faults nginx cannot make on
demand come from the scripted server."""
import json
import re
import subprocess
import time

import pytest

from fixtures.https import Reply
from fixtures.log_lines import HEADER_COUNT, log_texts



def messages(stdout: str) -> list:
    """The log lines after the header lines, as "LEVEL message"."""
    return log_texts(stdout.splitlines()[HEADER_COUNT:])


def write_local_manifest(install_dir, version):
    install_dir.mkdir(parents=True, exist_ok=True)
    (install_dir / "manifest.json").write_text(json.dumps({
        "version": version, "channel": "dev", "build_number": 1, "published_at": "", "files": []}))


@pytest.mark.parametrize("channel,host", [
    ("dev", "assetdev.localhost"), ("int", "assetint.localhost"), ("gmt", "assetgmt.localhost"),
    ("ptr", "assetptr.localhost"), ("prod", "asset.localhost"), ("qa", "assetqa.localhost"),
])
def test_each_channel_asks_its_own_host(updater, channel_server, publish, channel, host):
    publish(channel, "1.4.2")
    result = updater.run("--channel", channel, "check", env=channel_server.env)
    assert result.returncode == 0, result.stderr
    assert messages(result.stdout) == ["INFO Checking for updates...",
                                       "INFO Update available: 0.0.0 -> 1.4.2"]
    assert [(r.host, r.path, r.status) for r in channel_server.requests()] == [
        (host, "/manifest.json", 200)]


# Versions are compared as text: older or merely differently spelled remote versions count too.
@pytest.mark.parametrize("installed,remote,available", [
    (None, "0.1.0", True),
    (None, "0.0.0", False),
    ("1.4.1", "1.4.1", False),
    ("1.4.1", "1.4.0", True),
    ("1.4.1", "v1.4.1", True),
])
def test_update_available_by_text_comparison(updater, channel_server, publish, tmp_path,
                                             installed, remote, available):
    install_dir = tmp_path / "install"
    if installed:
        write_local_manifest(install_dir, installed)
    publish("int", remote)
    args = ("--channel", "int", "--install-dir", install_dir)
    current = installed or "0.0.0"

    human = updater.run(*args, "check", env=channel_server.env)
    assert human.returncode == (0 if available else 1), human.stderr
    expected = f"Update available: {current} -> {remote}" if available else f"Already up to date: {current}"
    assert messages(human.stdout) == ["INFO Checking for updates...", f"INFO {expected}"]

    document = updater.run("--quiet", "--json", *args, "check", env=channel_server.env)
    assert (document.returncode, document.stderr) == (human.returncode, "")
    assert document.stdout == (
        "{\n"
        '  "channel": "int",\n'
        f'  "current_version": "{current}",\n'
        f'  "latest_version": "{remote}",\n'
        f'  "update_available": {"true" if available else "false"}\n'
        "}\n")

    quiet = updater.run("--quiet", *args, "check", env=channel_server.env)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (human.returncode, "", "")


def test_json_document_follows_the_log_lines_unless_quiet(updater, channel_server, publish):
    publish("dev", "1.4.2")
    result = updater.run("--json", "check", env=channel_server.env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines(keepends=True)
    assert lines[HEADER_COUNT].endswith(" INFO Checking for updates...\n")
    assert json.loads("".join(lines[HEADER_COUNT + 1:])) == {
        "channel": "dev", "current_version": "0.0.0", "latest_version": "1.4.2",
        "update_available": True}


def failure(*causes):
    """The console report of a failed fetch."""
    if len(causes) == 1:
        return f"Error: Failed to fetch remote manifest\n\nCaused by:\n    {causes[0]}\n"
    return "Error: Failed to fetch remote manifest\n\nCaused by:\n" + "".join(
        f"    {i}: {cause}\n" for i, cause in enumerate(causes))


LIMIT = 10 * 1024 * 1024


def padded_manifest(total_size: int) -> bytes:
    """A valid manifest padded with spaces to exactly `total_size` bytes."""
    text = json.dumps({"version": "9.9.9", "channel": "dev", "build_number": 1,
                       "published_at": "", "files": []}).encode()
    return text + b" " * (total_size - len(text))


def test_body_of_exactly_ten_mebibytes_is_read(updater, channel_server):
    (channel_server.folder("dev") / "manifest.json").write_bytes(padded_manifest(LIMIT))
    result = updater.run("check", env=channel_server.env)
    assert result.returncode == 0, result.stderr
    assert messages(result.stdout)[-1] == "INFO Update available: 0.0.0 -> 9.9.9"


def test_refusals_from_nginx(updater, channel_server):
    # Nothing published: 404.
    missing = updater.run("check", env=channel_server.env)
    assert (missing.returncode, missing.stderr) == (
        1, failure("HTTP request failed", "http status: 404"))

    (channel_server.folder("dev") / "manifest.json").write_bytes(padded_manifest(LIMIT + 1))
    too_long = updater.run("check", env=channel_server.env)
    assert (too_long.returncode, too_long.stderr) == (
        1, failure("Failed to read response body", "response body is larger than 10485760 bytes"))

    # A trust store without the test's CA: the certificate is refused, never ignored.
    untrusted = updater.run("check", env=channel_server.env, unset=["SSL_CERT_FILE"])
    assert (untrusted.returncode, untrusted.stderr) == (
        1, failure("HTTP request failed", "SSL certificate problem: unable to get local issuer certificate"))
    assert messages(untrusted.stdout) == ["INFO Checking for updates..."]


def test_trust_store_from_ssl_cert_dir(updater, channel_server, publish, test_ca, tmp_path):
    publish("dev", "1.4.2")
    certificates = tmp_path / "certs"
    certificates.mkdir()
    (certificates / "test-ca.pem").write_bytes(test_ca.pem.read_bytes())
    subprocess.run(["openssl", "rehash", str(certificates)], check=True, capture_output=True)
    env = {"BM_UPDATE_DOMAIN": channel_server.env["BM_UPDATE_DOMAIN"], "SSL_CERT_DIR": str(certificates)}
    result = updater.run("check", env=env)
    assert result.returncode == 0, result.stderr


MANIFEST_WITH_BAD_BYTE = (b'{"version": "1.4.\xff", "channel": "dev", "build_number": 1, '
                          b'"published_at": "", "files": []}')


@pytest.mark.parametrize("reply,exit_status,outcome", [
    pytest.param(Reply(b"<!DOCTYPE html>\n<html><body>Maintenance</body></html>\n", content_type="text/html"),
                 1, failure("Failed to parse manifest JSON",
                            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                            "error while parsing value - invalid literal; last read: '<'"),
                 id="html page"),
    pytest.param(Reply(status=204), 1, failure(
        "Failed to parse manifest JSON",
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
        "value - unexpected end of input; expected '[', '{', or a literal"), id="204"),
    pytest.param(Reply(b"x" * (LIMIT + 1), content_length=False), 1,
                 failure("Failed to read response body", "response body is larger than 10485760 bytes"),
                 id="over 10 MiB without length"),
    pytest.param(Reply(MANIFEST_WITH_BAD_BYTE, content_type="application/json"), 1,
                 failure("Failed to read response body", "response body is not valid UTF-8"),
                 id="invalid UTF-8 in a non-text body"),
    pytest.param(Reply(MANIFEST_WITH_BAD_BYTE, content_type="Text/Plain; charset=latin1"), 0,
                 "INFO Update available: 0.0.0 -> 1.4.?", id="invalid UTF-8 in a text body"),
    pytest.param(Reply.redirect("http://assetdev.localhost:1/manifest.json"), 1,
                 failure("HTTP request failed", 'Protocol "http" not supported or disabled in libcurl'),
                 id="redirect to http"),
])
def test_answers_of_the_scripted_server(updater, fault_server, reply, exit_status, outcome):
    fault_server.route("/manifest.json", reply)
    result = updater.run("check", env=fault_server.env)
    assert result.returncode == exit_status
    if exit_status == 0:
        assert messages(result.stdout)[-1] == outcome
    else:
        assert result.stderr == outcome


def test_redirect_to_https_is_followed(updater, fault_server, channel_server, publish):
    publish("dev", "2.0.0")
    fault_server.route("/manifest.json", Reply.redirect(channel_server.url("dev", "manifest.json"), 301))
    result = updater.run("check", env=fault_server.env)
    assert result.returncode == 0, result.stderr
    assert messages(result.stdout)[-1] == "INFO Update available: 0.0.0 -> 2.0.0"


def test_local_manifest_errors_end_the_command(updater, channel_server, publish, tmp_path):
    publish("dev", "1.4.2")
    install_dir = tmp_path / "install"
    install_dir.mkdir()
    (install_dir / "manifest.json").write_text('{"version": "1.4.1"}')
    invalid = updater.run("--install-dir", install_dir, "check", env=channel_server.env)
    assert (invalid.returncode, invalid.stderr) == (1, "Error: missing field `channel`\n")

    (install_dir / "manifest.json").unlink()
    (install_dir / "manifest.json").mkdir()
    unreadable = updater.run("--install-dir", install_dir, "check", env=channel_server.env)
    assert (unreadable.returncode, unreadable.stderr) == (1, "Error: Is a directory\n")


def test_manifest_that_trickles_past_the_deadline_is_given_up(updater, fault_server):
    # 4 KiB/s is above the lowest rate: only the overall deadline (the stall window) ends it.
    fault_server.route("/manifest.json", Reply(padded_manifest(200_000), trickle_rate=4096))
    started = time.monotonic()
    result = updater.run("check", env={**fault_server.env, "BM_STALL_TIMEOUT_SECONDS": "3"})
    elapsed = time.monotonic() - started
    assert result.returncode == 1
    assert re.fullmatch(failure("Failed to read response body",
                                r"Operation timed out after 3\d\d\d milliseconds with \d+ out of 200000 "
                                r"bytes received"), result.stderr), result.stderr
    assert 3 <= elapsed < 3 + 3, elapsed
