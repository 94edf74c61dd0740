// The resumable HTTPS download with its metadata sidecar. Its result is the digest of the file's
// bytes, computed as they arrived (or, for a file found complete, as it was checked), for the
// caller's `verify_file_sha256(digest, expected)`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sha256.hpp"

namespace bm {

struct DownloadMeta {
  std::string sha256;
  std::uint64_t size = 0;
};

std::filesystem::path download_meta_path(const std::filesystem::path& destination);
std::optional<DownloadMeta> read_download_meta(const std::filesystem::path& destination);
[[nodiscard]] Result<void> write_download_meta(const std::filesystem::path& destination,
                                               const DownloadMeta& meta);
void remove_download_meta(const std::filesystem::path& destination);

// What a download of `expected_size` bytes to `destination` still adds to its file system: a file
// already there is either continued or deleted before the transfer, so its bytes count as space the
// download can use either way.
std::uint64_t bytes_still_to_download(const std::filesystem::path& destination,
                                      std::uint64_t expected_size);

using ProgressCallback = std::function<void(double)>;

[[nodiscard]] Result<FileDigest> download_with_resume(const std::string& url,
                                                      const std::filesystem::path& destination,
                                                      std::string_view expected_sha256,
                                                      std::uint64_t expected_size,
                                                      const ProgressCallback& progress);

// The console's progress line: "\rDownloading: 42.0%" (label "Downloading" or "Downloading assets").
ProgressCallback console_progress(std::string_view label, bool json);

}  // namespace bm
