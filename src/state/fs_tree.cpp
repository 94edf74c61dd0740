// The tree operations on an installation: the backup copy, which skips excluded names at every
// depth, the backup that is complete or absent, the restore, which empties the installation
// (protected names aside) and copies the backup back in, and the sync that makes an apply durable.
// Symbolic links are copied as links and never followed, so a link out of the installation never
// pulls the outside tree into a backup. File contents move in the kernel with copy_file_range where
// the file systems allow it, otherwise through one fixed buffer. Every error names the path.
#include "state/fs_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "state/layout.hpp"
#include "test_seams.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

// Where a backup is built: inside the staging directory, a name no restore ever reads.
constexpr std::string_view kPartialBackupName = ".backup.partial";
constexpr std::string_view kManifestTemporaryName = ".manifest.json.restore";

std::unexpected<Error> failed(std::string_view action, const fs::path& path, int error_number) {
  return fail_with(fmt::format("{} {}", action, path.string()), errno_error(error_number));
}

std::unexpected<Error> failed(std::string_view action, const fs::path& path, const std::error_code& ec) {
  return fail_with(fmt::format("{} {}", action, path.string()), error_from(ec));
}

bool is_excluded(std::string_view name, std::span<const std::string_view> excluded) {
  return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

// A new file at `destination` (whatever was there is unlinked first, never followed).
Result<FileDescriptor> create_copy_target(const fs::path& destination, mode_t permissions) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor to(::open(destination.c_str(), kFlags, permissions));
  if (!to.valid() && errno == EEXIST && ::unlink(destination.c_str()) == 0) {
    to = FileDescriptor(::open(destination.c_str(), kFlags, permissions));
  }
  if (!to.valid()) return failed("create", destination, errno);
  return to;
}

// Copies contents and permission bits of a regular file. Its write-back is left to the sync of
// the whole tree that follows every copy here: started file by file, it stalled the copy on the
// disk's queue and gained nothing, since that sync waits for the same bytes either way.
Result<void> copy_one_file(const fs::path& source, const fs::path& destination) {
  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!from.valid() || ::fstat(from.get(), &info) != 0) return failed("copy", source, errno);
  const mode_t permissions = info.st_mode & 07777;
  auto to = create_copy_target(destination, permissions);
  if (!to) return std::unexpected(std::move(to.error()));
  if (auto copied = copy_fd_contents(from.get(), to->get()); !copied) {
    return fail_with(fmt::format("copy {}", source.string()), std::move(copied.error()));
  }
  // The mode given to open is cut by the umask.
  if (::fchmod(to->get(), permissions) != 0) return failed("copy", source, errno);
  if (auto closed = to->close(); !closed) {
    return fail_with(fmt::format("copy {}", source.string()), std::move(closed.error()));
  }
  kill_point("copy");
  return {};
}

// Links stay links: the link text is copied as it is, whatever it points to.
Result<void> copy_link(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) return failed("read link", source, ec);
  if (::symlink(target.c_str(), destination.c_str()) != 0) {
    if (errno != EEXIST || ::unlink(destination.c_str()) != 0 ||
        ::symlink(target.c_str(), destination.c_str()) != 0) {
      return failed("create link", destination, errno);
    }
  }
  return {};
}

Result<std::vector<fs::path>> list_directory(const fs::path& directory) {
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return failed("list", directory, ec);
  return entries;
}

Result<void> copy_entry(const fs::path& source, const fs::path& destination,
                        std::span<const std::string_view> excluded) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return failed("copy", source, errno);
  if (S_ISLNK(info.st_mode)) return copy_link(source, destination);
  if (S_ISDIR(info.st_mode)) return copy_dir_recursive(source, destination, excluded);
  return copy_one_file(source, destination);
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link, even one to a directory, is removed itself, never followed
  if (ec) return failed("remove", path, ec);
  return {};
}

// A link has no data of its own: the directory's sync covers it.
Result<void> sync_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid() && errno == ELOOP) return {};
  if (!file.valid() || ::fsync(file.get()) != 0) return failed("sync", path, errno);
  return {};
}

// The manifest names the installed version, so it goes in last: a restore cut short leaves no
// version claimed over a partial tree.
Result<void> restore_manifest(const fs::path& install_dir, const fs::path& backup) {
  const fs::path saved = backup / kManifestName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(saved, ec))) return {};
  const fs::path temporary = install_dir / kManifestTemporaryName;
  if (auto copied = copy_entry(saved, temporary, {}); !copied) return copied;
  // Copied after the tree's sync, so it is synced on its own before it names the version.
  if (auto synced = sync_file(temporary); !synced) return synced;
  if (::rename(temporary.c_str(), local_manifest_path(install_dir).c_str()) != 0) {
    return failed("rename", temporary, errno);
  }
  return {};
}

// Puts the complete copy at `partial` in place of `backup`. With an exchange there is never a
// moment without a complete backup; the previous one ends up at `partial` and is removed.
Result<void> publish_backup(const fs::path& partial, const fs::path& backup) {
  if (::rename(partial.c_str(), backup.c_str()) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return failed("rename", partial, errno);
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) {
    return remove_tree(partial);
  }
  if (errno != EINVAL && errno != ENOSYS) return failed("rename", partial, errno);
  // Without exchange (some file systems), the old backup moves aside for the length of one rename.
  fs::path aside = partial;
  aside += ".old";
  if (auto removed = remove_tree(aside); !removed) return removed;
  if (::rename(backup.c_str(), aside.c_str()) != 0) return failed("rename", backup, errno);
  if (::rename(partial.c_str(), backup.c_str()) != 0) return failed("rename", partial, errno);
  return remove_tree(aside);
}

Result<void> build_backup_steps(const fs::path& install_dir) {
  const fs::path staging = staging_dir(install_dir);
  const fs::path partial = staging / kPartialBackupName;
  if (auto removed = remove_tree(partial); !removed) return removed;
  if (auto copied = copy_dir_recursive(install_dir, partial, PROTECTED_NAMES); !copied) return copied;
  if (auto synced = sync_file_system(partial); !synced) return synced;
  kill_point("backup-synced");
  if (auto published = publish_backup(partial, backup_dir(install_dir)); !published) return published;
  if (auto synced = sync_directory(install_dir); !synced) return synced;
  // Only an empty staging directory goes: it was made for this backup (an `apply` from elsewhere).
  ::rmdir(staging.c_str());
  return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                std::span<const std::string_view> excluded) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return failed("create directory", destination, ec);
  auto entries = list_directory(source);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::path& entry : *entries) {
    const std::string name = entry.filename().string();
    if (is_excluded(name, excluded)) continue;
    if (auto copied = copy_entry(entry, destination / name, excluded); !copied) return copied;
  }
  return {};
}

Result<void> restore_installation(const fs::path& install_dir, const fs::path& backup) {
  // The local manifest goes first and comes back last (see restore_manifest).
  if (auto removed = remove_tree(local_manifest_path(install_dir)); !removed) return removed;
  auto entries = list_directory(install_dir);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::path& entry : *entries) {
    if (is_excluded(entry.filename().string(), PROTECTED_NAMES)) continue;
    if (auto removed = remove_tree(entry); !removed) return removed;
  }
  // The backup is only read, never moved or consumed: a restore cut short is finished by the next.
  auto saved = list_directory(backup);
  if (!saved) return std::unexpected(saved.error());
  for (const fs::path& entry : *saved) {
    if (entry.filename() == kManifestName) continue;
    if (auto copied = copy_entry(entry, install_dir / entry.filename(), {}); !copied) return copied;
  }
  if (auto synced = sync_file_system(install_dir); !synced) return synced;
  if (auto manifest = restore_manifest(install_dir, backup); !manifest) return manifest;
  return sync_directory(install_dir);
}

Result<void> build_backup(const fs::path& install_dir) {
  // Invariant: a backup is complete or absent. It is built under a name that no restore reads,
  // synced, and only then put in place of .backup.
  return with_context(build_backup_steps(install_dir), "Failed to create backup");
}

Result<void> make_installation_durable(const fs::path& install_dir) {
  // Invariant: the extracted files are on disk before any state claims them (`pending`).
  auto synced = sync_file_system(install_dir);
  kill_point("durable");
  return synced;
}

}  // namespace bm
