// The two tree operations on an installation: the backup copy, which skips excluded names at every
// depth, and the restore, which empties the installation (protected names aside) and copies the
// backup back in. File contents move in the kernel with copy_file_range where the file systems
// allow it, otherwise through one fixed buffer, so memory never grows with the size of a file.
// Errors are the system's own text; neither operation adds a message or undoes a partial result.
#include "state/layout.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"

namespace bm {
namespace {


std::unexpected<Error> system_error() { return std::unexpected(errno_error(errno)); }

bool is_excluded(std::string_view name, std::span<const std::string_view> excluded) {
  return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

// Copies contents and permission bits; a link is followed, so its target's contents arrive.
Result<void> copy_one_file(const fs::path& source, const fs::path& destination) {
  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return system_error();
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return system_error();
  const mode_t permissions = info.st_mode & 07777;
  FileDescriptor to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions));
  if (!to.valid()) return system_error();
  if (auto copied = copy_fd_contents(from.get(), to.get()); !copied) return copied;
  // The mode given to open is cut by the umask and ignored for a file that already existed.
  if (::fchmod(to.get(), permissions) != 0) return system_error();
  return to.close();
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(fs::status(path, ignored));
}

Result<std::vector<fs::path>> list_directory(const fs::path& directory) {
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(error_from(ec));
  return entries;
}

Result<void> remove_entry(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a link, even one to a directory, is removed itself and never followed.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
  } else if (!ec) {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(error_from(ec));
  return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                std::span<const std::string_view> excluded) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(error_from(ec));
  auto entries = list_directory(source);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::path& entry : *entries) {
    const std::string name = entry.filename().string();
    if (is_excluded(name, excluded)) continue;
    Result<void> copied = is_directory_following_links(entry)
                              ? copy_dir_recursive(entry, destination / name, excluded)
                              : copy_one_file(entry, destination / name);
    if (!copied) return copied;
  }
  return {};
}

Result<void> restore_installation(const fs::path& install_dir, const fs::path& backup) {
  auto entries = list_directory(install_dir);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::path& entry : *entries) {
    if (is_excluded(entry.filename().string(), PROTECTED_NAMES)) continue;
    if (auto removed = remove_entry(entry); !removed) return removed;
  }
  return copy_dir_recursive(backup, install_dir, {});
}

}  // namespace bm
