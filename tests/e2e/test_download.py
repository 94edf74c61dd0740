"""The resumable download end to end: tools/download_tool runs download_with_resume against nginx
over TLS (ranges, 404) and against the scripted server for what nginx cannot do on demand (a cut
connection, a stall, a range answered with 200, 204, a redirect to http)."""
import dataclasses
import hashlib
import random
import re
import subprocess
import time

import pytest

from fixtures.updater import base_env, tool_path
from fixtures.https import Reply
from fixtures.log_lines import log_entry

DATA = random.Random(7).randbytes(300_000)  # several 64 KiB chunks
SHA = hashlib.sha256(DATA).hexdigest()
SIZE = len(DATA)
PACKAGE = "brindlemar-1.4.2-linux-x64.tar.zst"


@dataclasses.dataclass
class Outcome:
    returncode: int
    progress: list
    log: list           # "LEVEL message"
    stderr: str
    digest: str = ""    # what the download computed of the file's bytes


def tool_env(server, **extra) -> dict:
    return base_env(BM_LOG="debug", SSL_CERT_FILE=server.env["SSL_CERT_FILE"], **extra)


def command(url, destination, sha=SHA, size=SIZE):
    return [str(tool_path("download_tool")), url, str(destination), sha, str(size)]


def outcome(returncode, stdout, stderr) -> Outcome:
    progress, log, digest = [], [], ""
    for line in stdout.splitlines():
        if line.startswith("progress "):
            progress.append(float(line.split()[1]))
        elif line.startswith("sha256 "):
            digest = line.split()[1]
        elif entry := log_entry(line):
            log.append(" ".join(entry))
        else:
            assert line == "done", line
    return Outcome(returncode, progress, log, stderr, digest)


def download(server, url, destination, sha=SHA, size=SIZE, **extra_env) -> Outcome:
    run = subprocess.run(command(url, destination, sha, size), env=tool_env(server, **extra_env),
                         capture_output=True, text=True, timeout=120)
    return outcome(run.returncode, run.stdout, run.stderr)


def sidecar_of(destination):
    """The sidecar of a destination whose name has an extension."""
    return destination.with_name(destination.name.rsplit(".", 1)[0] + ".download-meta")


def sidecar_text(sha=SHA, size=SIZE) -> str:
    return f"{sha}\n{size}\n"


def error(message, *causes) -> str:
    if not causes:
        return f"Error: {message}\n"
    if len(causes) == 1:
        return f"Error: {message}\n\nCaused by:\n    {causes[0]}\n"
    return f"Error: {message}\n\nCaused by:\n" + "".join(f"    {i}: {c}\n" for i, c in enumerate(causes))


@pytest.fixture
def staging(tmp_path):
    return tmp_path / "install" / ".staging"


@pytest.fixture
def published(channel_server):
    (channel_server.folder("dev") / PACKAGE).write_bytes(DATA)
    return channel_server.url("dev", PACKAGE)


def assert_finished(destination, result: Outcome):
    assert (result.returncode, result.stderr) == (0, "")
    assert destination.read_bytes() == DATA
    assert result.digest == SHA
    assert not sidecar_of(destination).exists()


def test_fresh_download_creates_folders_and_reports_progress(channel_server, published, staging):
    destination = staging / "linux" / PACKAGE
    result = download(channel_server, published, destination)
    assert_finished(destination, result)
    assert result.log == []
    assert result.progress == sorted(result.progress) and result.progress[-1] == 1.0
    assert len(result.progress) >= SIZE // 65536
    assert [(r.range, r.status) for r in channel_server.requests()] == [("", 200)]


def wait_for_length(path, length, process):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        if path.exists() and path.stat().st_size == length:
            return
        time.sleep(0.02)
    pytest.fail(f"{path} never reached {length} bytes")


def test_stall_fails_keeping_data_and_sidecar_then_next_call_resumes(
        channel_server, published, fault_server, staging):
    fault_server.route("/pkg", Reply(DATA, stall_after=100_000))
    destination = staging / PACKAGE
    process = subprocess.Popen(command(fault_server.url("/pkg"), destination),
                               env=tool_env(fault_server, BM_STALL_TIMEOUT_SECONDS="2"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_length(destination, 100_000, process)
    # The sidecar is written before the first byte and is there while data arrives.
    assert sidecar_of(destination).read_text() == sidecar_text()
    stalled = outcome(process.wait(timeout=60), process.stdout.read(), process.stderr.read())
    process.stdout.close(), process.stderr.close()
    assert stalled.stderr == error("Failed to read from response",
                                   "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds")
    assert destination.read_bytes() == DATA[:100_000]
    assert sidecar_of(destination).read_text() == sidecar_text()

    resumed = download(channel_server, published, destination)
    assert_finished(destination, resumed)
    assert resumed.log == ["DEBUG Download metadata matches, can resume from 100000 bytes",
                           "INFO Resuming download from byte 100000"]
    assert resumed.progress[0] > 100_000 / SIZE and resumed.progress[-1] == 1.0
    assert [(r.range, r.status) for r in channel_server.requests()] == [("bytes=100000-", 206)]


@pytest.mark.parametrize("content_length,failure", [
    (True, error("Failed to read from response", f"transfer closed with {SIZE - 70_000} bytes remaining to read")),
    # Without a length the early end looks like a normal one: only the size tells.
    (False, error(f"Download size mismatch: expected {SIZE} bytes, got 70000 bytes")),
], ids=["with length", "without length"])
def test_cut_connection_then_resume_to_identical_bytes(fault_server, staging, content_length, failure):
    fault_server.route("/pkg", Reply(DATA, cut_after=70_000, content_length=content_length), Reply(DATA))
    destination = staging / PACKAGE
    cut = download(fault_server, fault_server.url("/pkg"), destination)
    assert (cut.returncode, cut.stderr) == (1, failure)
    assert destination.read_bytes() == DATA[:70_000]
    assert sidecar_of(destination).read_text() == sidecar_text()

    resumed = download(fault_server, fault_server.url("/pkg"), destination)
    assert_finished(destination, resumed)
    assert [r.range for r in fault_server.requests()] == ["", "bytes=70000-"]


MATCH = "DEBUG Download metadata matches, can resume from {} bytes"
NO_META = "INFO Partial file exists but no metadata (upgrade from old version?), restarting"


@pytest.mark.parametrize("on_disk,sidecar,expected_log,expected_range", [
    pytest.param(DATA[:123_456], sidecar_text(SHA.upper()), [
        MATCH.format(123_456), "INFO Resuming download from byte 123456"], "bytes=123456-",
        id="matching sidecar, digest in upper case"),
    pytest.param(DATA[:123_456], sidecar_text(size=SIZE + 1), [
        f"INFO Download metadata mismatch (new version?), restarting download. Old: sha={SHA}, "
        f"size={SIZE + 1}. New: sha={SHA}, size={SIZE}"], "", id="sidecar for another size"),
    pytest.param(DATA[:123_456], None, [NO_META], "", id="no sidecar"),
    pytest.param(DATA[:123_456], "not a sidecar\n", [NO_META], "", id="unreadable sidecar"),
    pytest.param(DATA, None, [NO_META], "", id="finished file without sidecar"),
    pytest.param(DATA + b"extra", sidecar_text(), [MATCH.format(SIZE + 5)], "",
                 id="longer than expected"),
    pytest.param(DATA[::-1], sidecar_text(), [
        MATCH.format(SIZE), "DEBUG File already complete, verifying hash",
        "WARN Existing complete file has wrong hash, re-downloading"], "",
        id="complete length, wrong digest"),
])
def test_what_is_on_disk_decides_resume_or_restart(channel_server, published, staging, on_disk, sidecar,
                                                   expected_log, expected_range):
    destination = staging / PACKAGE
    staging.mkdir(parents=True)
    destination.write_bytes(on_disk)
    if sidecar is not None:
        sidecar_of(destination).write_text(sidecar)
    result = download(channel_server, published, destination)
    assert_finished(destination, result)
    assert result.log == expected_log
    assert [r.range for r in channel_server.requests()] == [expected_range]


def test_complete_verified_file_is_not_downloaded_again(channel_server, published, staging):
    destination = staging / PACKAGE
    staging.mkdir(parents=True)
    destination.write_bytes(DATA)
    sidecar_of(destination).write_text(sidecar_text(SHA.upper()))
    result = download(channel_server, published, destination)
    assert_finished(destination, result)
    assert result.progress == [1.0]
    assert result.log == [MATCH.format(SIZE), "DEBUG File already complete, verifying hash",
                          "INFO Existing file verified, skipping download"]
    assert channel_server.requests() == []


def test_range_answered_with_200_rewrites_from_the_start(fault_server, staging):
    fault_server.route("/pkg", Reply(DATA, honour_range=False))
    destination = staging / PACKAGE
    staging.mkdir(parents=True)
    destination.write_bytes(b"x" * 50_000)  # wrong bytes: they must not survive
    sidecar_of(destination).write_text(sidecar_text())
    result = download(fault_server, fault_server.url("/pkg"), destination)
    assert_finished(destination, result)
    assert [r.range for r in fault_server.requests()] == ["bytes=50000-"]
    assert result.progress[0] <= 65536 / SIZE and result.progress[-1] == 1.0


def test_zero_expected_size_checks_the_missing_file_then_downloads(channel_server, staging):
    (channel_server.folder("dev") / "empty.bin").write_bytes(b"")
    destination = staging / "empty.bin"
    result = download(channel_server, channel_server.url("dev", "empty.bin"), destination,
                      sha=hashlib.sha256(b"").hexdigest(), size=0)
    assert (result.returncode, result.stderr, result.progress) == (0, "", [])
    assert result.log == ["DEBUG File already complete, verifying hash",
                          "WARN Existing complete file has wrong hash, re-downloading"]
    assert destination.read_bytes() == b""
    assert not sidecar_of(destination).exists()


def test_refused_answers_leave_disk_as_the_table_says(channel_server, fault_server, staging):
    # 404 on a resume: partial data and sidecar stay untouched for the next run.
    destination = staging / PACKAGE
    staging.mkdir(parents=True)
    destination.write_bytes(DATA[:1000])
    sidecar_of(destination).write_text(sidecar_text())
    missing = download(channel_server, channel_server.url("dev", PACKAGE), destination)
    assert missing.stderr == error("HTTP request failed", "http status: 404")
    assert destination.read_bytes() == DATA[:1000]
    assert sidecar_of(destination).read_text() == sidecar_text()

    # 404 on a fresh download: no file is created.
    fresh = staging / "fresh" / PACKAGE
    assert download(channel_server, channel_server.url("dev", PACKAGE), fresh).stderr == error(
        "HTTP request failed", "http status: 404")
    assert list(fresh.parent.iterdir()) == []

    # A redirect to plain http is refused before anything is written.
    fault_server.route("/redirected", Reply.redirect(f"http://assetdev.localhost:{channel_server.port}/{PACKAGE}"))
    redirected = staging / "redirected" / PACKAGE
    assert download(fault_server, fault_server.url("/redirected"), redirected).stderr == error(
        "HTTP request failed", 'Protocol "http" not supported or disabled in libcurl')
    assert list(redirected.parent.iterdir()) == []

    # 204: the destination was created and the sidecar written before the status was judged.
    fault_server.route("/empty", Reply(status=204))
    no_content = staging / "no-content" / PACKAGE
    result = download(fault_server, fault_server.url("/empty"), no_content)
    assert (result.returncode, result.stderr) == (1, error("Unexpected HTTP status: 204"))
    assert no_content.read_bytes() == b""
    assert sidecar_of(no_content).read_text() == sidecar_text()


def test_redirect_to_https_is_followed(channel_server, published, fault_server, staging):
    fault_server.route("/moved", Reply.redirect(published, 307))
    destination = staging / PACKAGE
    assert_finished(destination, download(fault_server, fault_server.url("/moved"), destination))
    assert [(r.path, r.status) for r in channel_server.requests()] == [(f"/{PACKAGE}", 200)]


@pytest.mark.parametrize("content_length", [True, False], ids=["with length", "without length"])
def test_body_longer_than_expected_ends_at_the_expected_size(fault_server, staging, content_length):
    # The right bytes followed by far more: nothing past the expected size reaches the disk.
    fault_server.route("/pkg", Reply(DATA + b"\0" * 8_000_000, content_length=content_length))
    destination = staging / PACKAGE
    result = download(fault_server, fault_server.url("/pkg"), destination)
    assert result.returncode == 1
    received = re.fullmatch(error(f"Download size mismatch: expected {SIZE} bytes, got (\\d+) bytes"),
                            result.stderr)
    assert received and SIZE < int(received[1]) <= SIZE + 65536, result.stderr
    assert destination.read_bytes() == DATA
    assert sidecar_of(destination).read_text() == sidecar_text()
    assert result.progress == sorted(result.progress) and result.progress[-1] == 1.0

    # What was kept is the whole package: the next run verifies it instead of downloading again.
    again = download(fault_server, fault_server.url("/pkg"), destination)
    assert_finished(destination, again)
    assert again.log[-1] == "INFO Existing file verified, skipping download"
    assert len(fault_server.requests()) == 1


def test_trickle_below_the_lowest_rate_fails_like_a_stall(fault_server, staging):
    fault_server.route("/pkg", Reply(DATA, trickle_rate=300))
    destination = staging / PACKAGE
    started = time.monotonic()
    result = download(fault_server, fault_server.url("/pkg"), destination, BM_STALL_TIMEOUT_SECONDS="3")
    elapsed = time.monotonic() - started
    assert result.stderr == error("Failed to read from response",
                                  "Operation too slow. Less than 1024 bytes/sec transferred the last 3 seconds")
    assert 3 <= elapsed < 3 + 6, elapsed
    kept = destination.read_bytes()
    assert 0 < len(kept) < 3_000 and DATA.startswith(kept)
    assert sidecar_of(destination).read_text() == sidecar_text()


@pytest.mark.parametrize("damage_at", [0, 49_999], ids=["first byte", "last byte kept"])
def test_resumed_digest_covers_the_bytes_already_on_disk(channel_server, published, staging, damage_at):
    # A damaged partial file with a matching sidecar is resumed; the digest the download returns is
    # that of the whole file, damage included, so the caller's check refuses it.
    destination = staging / PACKAGE
    staging.mkdir(parents=True)
    damaged = bytearray(DATA[:50_000])
    damaged[damage_at] ^= 0xFF
    destination.write_bytes(bytes(damaged))
    sidecar_of(destination).write_text(sidecar_text())
    result = download(channel_server, published, destination)
    assert (result.returncode, result.stderr) == (0, "")
    assert [r.range for r in channel_server.requests()] == ["bytes=50000-"]
    on_disk = destination.read_bytes()
    assert on_disk == bytes(damaged) + DATA[50_000:]
    assert result.digest == hashlib.sha256(on_disk).hexdigest() != SHA


def test_cut_past_several_hash_buffers_then_resume_gives_the_whole_digest(fault_server, staging):
    # Larger than the hashing ring (4 MiB): the resumed digest joins a multi-buffer prefix read from
    # disk to the bytes that arrive after it.
    big = random.Random(11).randbytes(6 * 1024 * 1024 + 123)
    fault_server.route("/big", Reply(big, cut_after=5 * 1024 * 1024 + 7), Reply(big))
    destination = staging / PACKAGE
    sha = hashlib.sha256(big).hexdigest()
    cut = download(fault_server, fault_server.url("/big"), destination, sha=sha, size=len(big))
    assert (cut.returncode, cut.digest) == (1, "")
    assert sidecar_of(destination).read_text() == sidecar_text(sha, len(big))
    resumed = download(fault_server, fault_server.url("/big"), destination, sha=sha, size=len(big))
    assert (resumed.returncode, resumed.stderr, resumed.digest) == (0, "", sha)
    assert [r.range for r in fault_server.requests()] == ["", f"bytes={5 * 1024 * 1024 + 7}-"]
    assert destination.read_bytes() == big and not sidecar_of(destination).exists()
