// Free space through statvfs and tree sizes through the same walk the backup copy makes (links
// followed, excluded names skipped at every depth). Sizes are the files' lengths: what the copy
// writes, not what the file systems round it up to.
#include "platform/disk_space.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/statvfs.h>

namespace bm {
namespace {

namespace fs = std::filesystem;

// The directory itself when it exists, otherwise its nearest existing ancestor.
fs::path existing_ancestor(const fs::path& directory) {
  // An empty path is measured as the current directory.
  fs::path candidate = directory.empty() ? fs::path(".") : directory;
  std::error_code ec;
  // Climbs until a path exists or only the root is left, and a relative path ends at ".". For
  // example, "/data/games/new" with only /data present is measured on /data.
  while (!fs::exists(candidate, ec) && candidate.has_relative_path()) {
    fs::path parent = candidate.parent_path();
    candidate = parent.empty() ? fs::path(".") : parent;
  }
  return candidate;
}

// This is an exact, case-sensitive match on the last path component only.
bool is_excluded(const fs::path& entry, std::span<const std::string_view> excluded) {
  std::string name = entry.filename().string();
  return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

Result<std::uint64_t> size_of_entry(const fs::path& entry, std::span<const std::string_view> excluded) {
  std::error_code ec;
  // fs::status follows symbolic links, so a link to a directory is walked and a link to a file
  // counts the target's length.
  fs::file_status status = fs::status(entry, ec);
  if (ec) return fail_with(fmt::format("Failed to measure {}", entry.string()), error_from(ec));
  // Directories recurse through tree_size, which applies the exclusion check to their entries too.
  if (fs::is_directory(status)) return tree_size(entry, excluded);
  std::uint64_t size = fs::file_size(entry, ec);
  if (ec) return fail_with(fmt::format("Failed to measure {}", entry.string()), error_from(ec));
  return size;
}

double scaled(std::uint64_t bytes, double unit, Rounding rounding) {
  // Works in tenths of the unit: 2,050,001 bytes in MB is 20.50001 tenths, which gives 2.1 MB
  // rounded up and 2.0 MB rounded down.
  double tenths = double(bytes) / unit * 10.0;
  return (rounding == Rounding::Up ? std::ceil(tenths) : std::floor(tenths)) / 10.0;
}

}  // namespace

Result<std::uint64_t> free_disk_space(const fs::path& directory) {
  fs::path measured = existing_ancestor(directory);
  struct statvfs info {};
  if (::statvfs(measured.c_str(), &info) != 0) {
    return fail_with(fmt::format("Failed to read the free disk space of {}", measured.string()),
                     errno_error(errno));
  }
  // f_bavail counts the blocks available to unprivileged processes, in units of f_frsize; both are
  // widened to 64 bits before they are multiplied.
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

Result<std::uint64_t> tree_size(const fs::path& root, std::span<const std::string_view> excluded) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  std::uint64_t total = 0;
  // The loop stops on an iteration error, and the check after it reports that error; a failing
  // entry returns at once and the partial total is dropped.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_excluded(it->path(), excluded)) continue;
    auto size = size_of_entry(it->path(), excluded);
    if (!size) return size;
    total += *size;
  }
  if (ec) return fail_with(fmt::format("Failed to list {}", root.string()), error_from(ec));
  return total;
}

Result<DiskSpace> measure_disk_space(const fs::path& directory, std::uint64_t needed_bytes) {
  auto free_bytes = free_disk_space(directory);
  if (!free_bytes) return std::unexpected(std::move(free_bytes.error()));
  return DiskSpace{directory, needed_bytes, *free_bytes};
}

Error not_enough_space_error(const DiskSpace& space) {
  Error error(fmt::format("Not enough disk space in {}: {} needed, {} free", space.directory.string(),
                          format_size(space.needed_bytes, Rounding::Up),
                          format_size(space.free_bytes, Rounding::Down)));
  return std::move(error).with_space_shortage(
      {space.directory.string(), space.needed_bytes, space.free_bytes});
}

Result<void> require_disk_space(const fs::path& directory, std::uint64_t needed_bytes) {
  auto space = measure_disk_space(directory, needed_bytes);
  if (!space) return std::unexpected(std::move(space.error()));
  // Equal counts pass, because is_enough uses >=.
  if (!space->is_enough()) return std::unexpected(not_enough_space_error(*space));
  return {};
}

std::string format_size(std::uint64_t bytes, Rounding rounding) {
  constexpr double kMegabyte = 1e6;
  constexpr double kGigabyte = 1e9;
  // Sizes from 1e9 bytes up are shown in GB and smaller ones in MB, so 999,999,999 bytes rounded
  // up reads "1000.0 MB" rather than GB.
  if (double(bytes) >= kGigabyte) return fmt::format("{:.1f} GB", scaled(bytes, kGigabyte, rounding));
  return fmt::format("{:.1f} MB", scaled(bytes, kMegabyte, rounding));
}

}  // namespace bm
