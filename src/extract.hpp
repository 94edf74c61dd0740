// Unpacking a .tar.zst package into a directory in one streaming pass, refusing every entry whose
// path could leave the destination. Entries are written by our own code, not the tar library's.
//
//   if (auto done = extract_package(staged_package, install_dir); !done) return done;
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bm {

[[nodiscard]] Result<void> extract_package(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination);

// The path rules of extraction, exposed for their tests.

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(std::string_view bytes);
// `..` anywhere (a..b too) or a leading `/`: the entry is never written.
bool is_unsafe_path(std::string_view text);
// The path rebuilt from its components: no repeated or trailing separators, no `.` components
// except a leading one. Empty when nothing is left.
std::filesystem::path normalised_relative_path(std::string_view bytes);

}  // namespace bm
