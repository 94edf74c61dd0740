// Unpacking a .tar.zst package into a directory in one streaming pass, refusing every entry whose
// path could leave the destination. Entries are written by our own code, not the tar library's.
//
//   if (auto done = extract_package(staged_package, install_dir); !done) return done;
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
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

// Containment and placement, shared with the delta apply, which places entries by the same rules.

// The path with its longest existing leading part resolved through its links and the rest
// appended as written; none when an existing part cannot be resolved (a loop, no permission).
std::optional<std::filesystem::path> resolve_existing_part(std::filesystem::path existing);
// Whether `path`'s parent, resolved so, lies inside `resolved_root` (itself fully resolved).
bool parent_resolves_inside(const std::filesystem::path& path, const std::filesystem::path& resolved_root);
// Renames `from` over `target`; an empty directory in the way is removed (a file replacing a folder).
[[nodiscard]] Result<void> rename_entry_over(const std::filesystem::path& from,
                                             const std::filesystem::path& target);
// Makes a symbolic link holding `link_text` under a fresh temporary name beside `target`, gives
// it `modified` (UTIME_OMIT: now) and renames it over `target`.
[[nodiscard]] Result<void> place_link(const std::filesystem::path& target, const std::string& link_text,
                                      timespec modified);

}  // namespace bm
