// The resumable download: what is already on disk decides between skipping, resuming with a range
// request and starting afresh; the sidecar beside a partial file records which digest and size its
// bytes belong to. Body chunks (at most 64 KiB, the transfer buffer) go straight from the HTTPS
// layer to the file, so memory does not grow with the file. Every byte written is also fed to a
// hashing thread (after the part already on disk, on a resume), so the caller's verification
// compares a digest already computed instead of reading the file again. Runs on the calling
// thread; callbacks run on it too.
#include "download.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "test_seams.hpp"
#include "utf8.hpp"

namespace bm {
namespace {

constexpr std::string_view kMetaExtension = "download-meta";

void remove_ignoring_errors(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The destination's length; none when it does not exist.
Result<std::optional<std::uint64_t>> existing_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return std::optional<std::uint64_t>(std::uint64_t(info.st_size));
  }
  if (errno == ENOENT) return std::optional<std::uint64_t>();
  return std::unexpected(errno_error(errno));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines ended by "\n" (a "\r" before it dropped); a final unterminated piece is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

enum class Resume { Allowed, NotAllowed };

// Applies the sidecar's verdict to a non-empty destination that is already there.
Resume judge_partial_file(const std::filesystem::path& destination, std::uint64_t length,
                          std::string_view expected_sha256, std::uint64_t expected_size) {
  auto meta = read_download_meta(destination);
  if (!meta) {
    log::info(log::kDownload,
              "Partial file exists but no metadata (upgrade from old version?), restarting");
    remove_ignoring_errors(destination);
    return Resume::NotAllowed;
  }
  if (sha256_text_matches(meta->sha256, expected_sha256) && meta->size == expected_size) {
    log::debug(log::kDownload, "Download metadata matches, can resume from {} bytes", length);
    return Resume::Allowed;
  }
  log::info(log::kDownload,
            "Download metadata mismatch (new version?), restarting download. Old: sha={}, "
            "size={}. New: sha={}, size={}",
            meta->sha256, meta->size, expected_sha256, expected_size);
  remove_ignoring_errors(destination);
  remove_download_meta(destination);
  return Resume::NotAllowed;
}

// A destination of exactly the expected length is kept when its digest matches; that digest is
// the download's result.
std::optional<FileDigest> check_complete_file(const std::filesystem::path& destination,
                                              std::string_view expected_sha256) {
  log::debug(log::kDownload, "File already complete, verifying hash");
  auto digest = sha256_file_hex(destination);
  if (digest && sha256_text_matches(expected_sha256, *digest)) {
    log::info(log::kDownload, "Existing file verified, skipping download");
    return FileDigest{destination, std::move(*digest)};
  }
  log::warn(log::kDownload, "Existing complete file has wrong hash, re-downloading");
  remove_ignoring_errors(destination);
  remove_download_meta(destination);
  return std::nullopt;
}

// One transfer into the destination, fresh or resumed, with its byte count and the digest of the
// bytes the file holds so far.
class Transfer {
 public:
  Transfer(const std::filesystem::path& destination, std::string_view expected_sha256,
           std::uint64_t expected_size, const ProgressCallback& progress)
      : destination_(destination),
        expected_sha256_(expected_sha256),
        expected_size_(expected_size),
        progress_(progress) {}

  Result<FileDigest> fresh(const std::string& url) {
    std::error_code error;
    if (destination_.has_parent_path()) {
      std::filesystem::create_directories(destination_.parent_path(), error);
      if (error) return std::unexpected(error_from(error));
    }
    auto on_head = [this](const http::ResponseHead& head) -> Result<void> {
      int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
      file_ = FileDescriptor(::open(destination_.c_str(), flags, 0666));
      if (!file_.valid()) return failed_on_file("Failed to create destination file", "create");
      DownloadMeta meta{std::string(expected_sha256_), expected_size_};
      auto written = write_download_meta(destination_, meta);
      if (!written) return written;
      byte_count_ = 0;
      if (auto accepted = accept_status(head.status); !accepted) return accepted;
      return start_hashing();
    };
    return run(url, {}, on_head);
  }

  Result<FileDigest> resume(const std::string& url, std::uint64_t offset) {
    log::info(log::kDownload, "Resuming download from byte {}", offset);
    // Hashed before the request, not while a server waits for us to read: a long pause inside
    // the transfer would look like a stall to both ends.
    if (auto hashed = hash_part_on_disk(offset); !hashed) return std::unexpected(hashed.error());
    auto on_head = [this, offset](const http::ResponseHead& head) -> Result<void> {
      file_ = FileDescriptor(::open(destination_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!file_.valid()) return failed_on_file("Failed to open file for resume", "open");
      byte_count_ = offset;
      auto accepted = accept_status(head.status);
      if (!accepted || head.status != 200) return accepted;
      // A 200 answer to a range request means the server ignored the range: start over.
      if (::ftruncate(file_.get(), 0) != 0) return write_failed(errno_error(errno));
      byte_count_ = 0;
      return start_hashing();
    };
    return run(url, http::GetOptions{.range_start = offset, .deadline = std::nullopt}, on_head);
  }

 private:
  static Result<void> accept_status(long status) {
    if (status == 200 || status == 206) return {};
    return fail("Unexpected HTTP status: {}", status);
  }

  // The system's error (errno), the file it concerns, then the step.
  std::unexpected<Error> failed_on_file(std::string message, std::string_view action) const {
    return fail_with(std::move(message), errno_error(errno).wrap(
                                             fmt::format("{} {}", action, destination_.string())));
  }

  // The system's error, the file it concerns, then the step.
  std::unexpected<Error> write_failed(Error cause) const {
    return fail_with("Failed to write to file",
                     std::move(cause).wrap(fmt::format("write {}", destination_.string())));
  }

  Result<void> start_hashing() {
    auto pipe = Sha256Pipe::start();
    if (!pipe) return std::unexpected(pipe.error());
    hasher_ = std::move(*pipe);
    return {};
  }

  // The first `length` bytes already on disk, so that the bytes appended after them complete the
  // digest of the whole file.
  Result<void> hash_part_on_disk(std::uint64_t length) {
    if (auto started = start_hashing(); !started) return started;
    FileDescriptor file(::open(destination_.c_str(), O_RDONLY | O_CLOEXEC));
    Result<std::uint64_t> read = file.valid() ? read_into_pipe(file.get(), *hasher_, length)
                                              : std::unexpected(errno_error(errno));
    if (read) return {};
    return fail_with(fmt::format("Failed to read file for hashing: {}", destination_.string()),
                     std::move(read.error()));
  }

  // Bytes beyond the expected size are never written: a server that sends more (with or without
  // announcing it) ends the transfer at the first extra byte, leaving at most the expected size on
  // disk. Those bytes may well be the whole package, which the next run's digest check accepts.
  Result<void> write_chunk(std::span<const char> chunk) {
    const std::uint64_t room = expected_size_ - byte_count_;
    const std::uint64_t received = byte_count_ + chunk.size();
    const bool overflows = chunk.size() > room;
    if (overflows) chunk = chunk.first(std::size_t(room));
    if (auto written = write_all(file_.get(), chunk); !written) {
      return write_failed(std::move(written.error()));
    }
    hasher_->feed(chunk);
    kill_point("download");
    byte_count_ += chunk.size();
    if (expected_size_ != 0 && progress_ && !chunk.empty()) {
      progress_(double(byte_count_) / double(expected_size_));
    }
    if (overflows) {
      return fail("Download size mismatch: expected {} bytes, got {} bytes", expected_size_, received);
    }
    return {};
  }

  Result<FileDigest> run(const std::string& url, const http::GetOptions& options,
                         std::function<Result<void>(const http::ResponseHead&)> on_head) {
    http::ResponseHandler handler{
        .on_head = std::move(on_head),
        .on_body = [this](std::span<const char> chunk) { return write_chunk(chunk); }};
    auto transferred =
        http::get(url, options, handler, {"HTTP request failed", "Failed to read from response"});
    if (!transferred) return std::unexpected(std::move(transferred.error()));
    if (auto closed = file_.close(); !closed) return write_failed(std::move(closed.error()));
    if (byte_count_ != expected_size_) {
      return fail("Download size mismatch: expected {} bytes, got {} bytes", expected_size_,
                  byte_count_);
    }
    FileDigest digest{destination_, hasher_->finish()};
    remove_download_meta(destination_);
    return digest;
  }

  const std::filesystem::path& destination_;
  std::string_view expected_sha256_;
  std::uint64_t expected_size_;
  const ProgressCallback& progress_;
  FileDescriptor file_;
  std::uint64_t byte_count_ = 0;
  std::unique_ptr<Sha256Pipe> hasher_;
};

}  // namespace

std::filesystem::path download_meta_path(const std::filesystem::path& destination) {
  std::string name = destination.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return destination.parent_path() / fmt::format("{}.{}", name, kMetaExtension);
}

std::optional<DownloadMeta> read_download_meta(const std::filesystem::path& destination) {
  auto text = read_text_file(download_meta_path(destination));
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  auto lines = split_lines(*text);
  if (lines.size() < 2) return std::nullopt;
  auto size = parse_decimal_u64(lines[1]);
  if (!size) return std::nullopt;
  return DownloadMeta{std::string(lines[0]), *size};
}

Result<void> write_download_meta(const std::filesystem::path& destination, const DownloadMeta& meta) {
  constexpr std::string_view kFailed = "Failed to write download metadata";
  FileDescriptor file(::open(download_meta_path(destination).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return fail_with(std::string(kFailed), errno_error(errno));
  auto written = write_all(file.get(), fmt::format("{}\n{}\n", meta.sha256, meta.size));
  if (written) written = file.close();
  if (!written) return fail_with(std::string(kFailed), std::move(written.error()));
  return {};
}

void remove_download_meta(const std::filesystem::path& destination) {
  remove_ignoring_errors(download_meta_path(destination));
}

std::uint64_t bytes_still_to_download(const std::filesystem::path& destination,
                                      std::uint64_t expected_size) {
  auto length = existing_length(destination);
  std::uint64_t present = length ? length->value_or(0) : 0;
  return expected_size - std::min(present, expected_size);
}

Result<FileDigest> download_with_resume(const std::string& url,
                                        const std::filesystem::path& destination,
                                        std::string_view expected_sha256,
                                        std::uint64_t expected_size,
                                        const ProgressCallback& progress) {
  auto found = existing_length(destination);
  if (!found) return std::unexpected(std::move(found.error()));
  Resume resume = Resume::NotAllowed;
  if (found->value_or(0) > 0) {
    resume = judge_partial_file(destination, **found, expected_sha256, expected_size);
  }

  auto now = existing_length(destination);
  if (!now) return std::unexpected(std::move(now.error()));
  std::uint64_t length = now->value_or(0);
  if (length == expected_size) {
    if (auto verified = check_complete_file(destination, expected_sha256)) {
      if (progress) progress(1.0);
      remove_download_meta(destination);
      return std::move(*verified);
    }
    resume = Resume::NotAllowed;
  }

  Transfer transfer(destination, expected_sha256, expected_size, progress);
  if (resume == Resume::Allowed && length > 0 && length < expected_size) {
    return transfer.resume(url, length);
  }
  return transfer.fresh(url);
}

ProgressCallback console_progress(std::string_view label, bool json) {
  if (json) return [](double) {};
  // The line only changes every tenth of a percent; rewriting the same text for every 64 KiB
  // chunk of a large package would flood the terminal for nothing.
  return [label = std::string(label), last = std::string()](double fraction) mutable {
    std::string text = fmt::format("\r{}: {:.1f}%", label, fraction * 100.0);
    if (text == last) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    last = std::move(text);
  };
}

}  // namespace bm
