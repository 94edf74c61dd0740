// Disk space before a large write: the free bytes of a directory's file system (what an
// unprivileged process may use), the size of a tree as a backup copies it, and the check that
// refuses a step the file system cannot hold, before the step changes anything.
//
//   auto space = measure_disk_space(staging, bytes_to_download);
//   if (!space) return std::unexpected(std::move(space.error()));
//   if (!space->is_enough()) return std::unexpected(not_enough_space_error(*space));
//
// `DiskSpace` keeps the exact byte counts for machine-readable output; the message rounds them to
// MB or GB for people.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bm {

struct DiskSpace {
  std::filesystem::path directory;
  std::uint64_t needed_bytes = 0;
  std::uint64_t free_bytes = 0;

  bool is_enough() const { return free_bytes >= needed_bytes; }
};

// Free bytes (f_bavail) of the file system holding `directory`; a directory that does not exist yet
// is measured on its nearest existing ancestor, where it will be created.
[[nodiscard]] Result<std::uint64_t> free_disk_space(const std::filesystem::path& directory);

// The bytes a copy of the tree writes: the sizes of its files, links followed as the copy follows
// them, skipping entries named in `excluded` at every depth.
[[nodiscard]] Result<std::uint64_t> tree_size(const std::filesystem::path& root,
                                              std::span<const std::string_view> excluded);

[[nodiscard]] Result<DiskSpace> measure_disk_space(const std::filesystem::path& directory,
                                                   std::uint64_t needed_bytes);

// "Not enough disk space in {dir}: {need} needed, {free} free".
Error not_enough_space_error(const DiskSpace& space);

// The measure and the verdict in one: an error when `directory` cannot take `needed_bytes` more.
[[nodiscard]] Result<void> require_disk_space(const std::filesystem::path& directory,
                                              std::uint64_t needed_bytes);

enum class Rounding { Down, Up };
// "2.1 MB", "1.5 GB" (decimal units, one decimal). A need is rounded up and a free size down, so
// a shortfall never reads as two equal numbers.
std::string format_size(std::uint64_t bytes, Rounding rounding);

}  // namespace bm
