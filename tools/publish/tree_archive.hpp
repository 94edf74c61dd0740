// The pieces every archive bm-publish writes shares: a folder scanned into entries (files,
// directories and symbolic links, nothing else), and a list of entries written as one
// deterministic .tar.zst into the channel folder. The tar stream is written by libarchive (POSIX
// pax format, only ustar headers unless a name needs more) through its zstd filter at the chosen
// level with one worker per core; the compressed bytes pass through one callback that writes them
// to the staged file and hashes them. Entries carry owner 0/0, their permission bits and
// whole-second mtimes, in the order given.
//
//   auto entries = scan_tree(input);
//   auto written = write_archive(channel_dir, "brindlemar-1.0-linux-x64.tar.zst", 19, input, *entries, {});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "error.hpp"

namespace bm::publish {

struct TreeEntry {
  std::string path;  // inside the archive, '/'-separated
  struct stat info {};
  std::string link_target;
  // A regular file's content comes from, in order: `generated`, `content_path`, root/path.
  std::optional<std::string> generated;
  std::optional<std::filesystem::path> content_path;
};

// Called with the content bytes written so far and the total.
using PackProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A file the channel folder now holds.
struct WrittenFile {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

// Every entry below `root` (not `root` itself), paths relative to it, in directory order.
[[nodiscard]] Result<std::vector<TreeEntry>> scan_tree(const std::filesystem::path& root);

// A generated regular file, mode 0644, with the given mtime.
TreeEntry generated_entry(std::string path, std::string content, std::int64_t mtime);

// Writes `entries` in their order as `directory`/`name`, staged and renamed into place.
[[nodiscard]] Result<WrittenFile> write_archive(const std::filesystem::path& directory,
                                                const std::string& name, int level,
                                                const std::filesystem::path& root,
                                                const std::vector<TreeEntry>& entries,
                                                const PackProgress& progress);


}  // namespace bm::publish
