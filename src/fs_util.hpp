// Small file-system helpers shared by the modules: whole-file reads and the atomic replace of a
// small file (write a temporary file, sync it, rename it over the target).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bm {

// The whole file as text; the error is the system's.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes `text` to `temporary` (created 0666 before the umask, truncated), syncs it, and renames it
// onto `path`, so a reader sees the old or the new content and a power cut never leaves a partial
// file. Each failing step returns the system error wrapped in that step's message.
struct AtomicWriteMessages {
  std::string_view write = "Failed to write temporary file";
  std::string_view rename = "Failed to rename file";
};
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             const std::filesystem::path& temporary,
                                             std::string_view text,
                                             const AtomicWriteMessages& messages = {});

}  // namespace bm
