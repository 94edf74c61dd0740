// The tree operations on an installation: the backup copy, which skips excluded names at every
// depth; the backup that is complete or absent, brought up to date from the previous one (only the
// entries that differ are copied, those that are gone are removed); the restore, which empties the
// installation (protected names aside) and copies the backup back in; and the sync that makes an
// apply durable. Symbolic links are copied as links and never followed, so a link out of the
// installation never pulls the outside tree into a backup, and a link in a backup never leads the
// walk out of it. File contents move in the kernel with copy_file_range where the file systems
// allow it, otherwise through one fixed buffer. Every error names the path.
#include "state/fs_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "state/copy_stamp.hpp"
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

// Copies contents, permission bits and modification time of a regular file. The time is set last:
// a copy cut short keeps the time of its creation and so never passes for a whole one. Its
// write-back is left to the sync of the whole tree that follows every copy here: started file by
// file, it stalled the copy on the disk's queue and gained nothing, since that sync waits for the
// same bytes either way.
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
  const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  if (::futimens(to->get(), times) != 0) return failed("copy", source, errno);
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

bool is_real_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry's metadata, never following a link; none when there is no entry of that name.
Result<std::optional<struct stat>> look_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>();
  return failed("check", path, errno);
}

Result<std::vector<std::string>> sorted_names(const fs::path& directory) {
  auto entries = list_directory(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  for (const fs::path& entry : *entries) names.push_back(entry.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool same_link_text(const fs::path& source, const fs::path& copy) {
  std::error_code source_error, copy_error;
  const fs::path source_text = fs::read_symlink(source, source_error);
  const fs::path copy_text = fs::read_symlink(copy, copy_error);
  return !source_error && !copy_error && source_text == copy_text;
}

// Size, modification time and mode catch the usual changes. An edit in place can keep size and
// time, and only the ctime, which no program sets, tells: a copy is only as new as the source when
// it was written after the source's last change. A copy edited by hand after the backup was
// completed has a ctime after the completion stamp; without a stamp nothing in the copy is trusted.
bool file_is_current(const struct stat& source, const struct stat& copy,
                     std::optional<InodeTime> completed_at) {
  if (!completed_at || !S_ISREG(copy.st_mode)) return false;
  if (source.st_size != copy.st_size || (source.st_mode & 07777) != (copy.st_mode & 07777)) return false;
  if (inode_time(source.st_mtim) != inode_time(copy.st_mtim)) return false;
  if (inode_time(source.st_ctim) >= inode_time(copy.st_ctim)) return false;
  return inode_time(copy.st_ctim) <= *completed_at;
}

// A link's text cannot change in place: a changed link is a new inode, so the text is all to check.
bool entry_is_current(const fs::path& source, const struct stat& source_info, const fs::path& copy,
                      const struct stat& copy_info, std::optional<InodeTime> completed_at) {
  if (S_ISLNK(source_info.st_mode)) return S_ISLNK(copy_info.st_mode) && same_link_text(source, copy);
  return S_ISREG(source_info.st_mode) && file_is_current(source_info, copy_info, completed_at);
}

Result<void> bring_directory_up_to_date(const fs::path& source, const fs::path& copy,
                                        std::optional<InodeTime> completed_at,
                                        std::span<const std::string_view> excluded);

// An entry of another type, or one that differs, is removed (a link itself, never what it points
// to) and copied again; a directory on both sides is walked.
Result<void> bring_entry_up_to_date(const fs::path& source, const fs::path& copy,
                                    std::optional<InodeTime> completed_at,
                                    std::span<const std::string_view> excluded) {
  struct stat source_info {};
  if (::lstat(source.c_str(), &source_info) != 0) return failed("copy", source, errno);
  auto copy_info = look_at(copy);
  if (!copy_info) return std::unexpected(std::move(copy_info.error()));
  if (*copy_info) {
    if (S_ISDIR(source_info.st_mode) && S_ISDIR((*copy_info)->st_mode)) {
      return bring_directory_up_to_date(source, copy, completed_at, excluded);
    }
    if (entry_is_current(source, source_info, copy, **copy_info, completed_at)) return {};
    if (auto removed = remove_tree(copy); !removed) return removed;
  }
  return copy_entry(source, copy, excluded);
}

// What the source no longer has (or never copies) goes first, so that its space is free for the
// copies that follow.
Result<void> bring_directory_up_to_date(const fs::path& source, const fs::path& copy,
                                        std::optional<InodeTime> completed_at,
                                        std::span<const std::string_view> excluded) {
  auto source_names = sorted_names(source);
  if (!source_names) return std::unexpected(std::move(source_names.error()));
  auto copy_names = sorted_names(copy);
  if (!copy_names) return std::unexpected(std::move(copy_names.error()));
  for (const std::string& name : *copy_names) {
    if (!is_excluded(name, excluded) && std::ranges::binary_search(*source_names, name)) continue;
    if (auto removed = remove_tree(copy / name); !removed) return removed;
  }
  for (const std::string& name : *source_names) {
    if (is_excluded(name, excluded)) continue;
    auto updated = bring_entry_up_to_date(source / name, copy / name, completed_at, excluded);
    if (!updated) return updated;
  }
  return {};
}

Result<std::uint64_t> directory_bytes_needed(const fs::path& source, const std::optional<fs::path>& copy,
                                             std::optional<InodeTime> completed_at,
                                             std::span<const std::string_view> excluded);

// A copy that differs is removed before the new one is written, so its blocks count as free again
// unless another name still holds them. What the walk removes otherwise is not counted: the
// estimate may be high, never low.
Result<std::uint64_t> entry_bytes_needed(const fs::path& source, const std::optional<fs::path>& copy,
                                         std::optional<InodeTime> completed_at,
                                         std::span<const std::string_view> excluded) {
  struct stat source_info {};
  if (::lstat(source.c_str(), &source_info) != 0) return failed("measure", source, errno);
  std::optional<struct stat> copy_info;
  if (copy) {
    auto looked = look_at(*copy);
    if (!looked) return std::unexpected(std::move(looked.error()));
    copy_info = *looked;
  }
  if (S_ISDIR(source_info.st_mode)) {
    const bool walk_copy = copy_info && S_ISDIR(copy_info->st_mode);
    return directory_bytes_needed(source, walk_copy ? copy : std::nullopt, completed_at, excluded);
  }
  if (S_ISLNK(source_info.st_mode)) return 0;
  if (copy_info && entry_is_current(source, source_info, *copy, *copy_info, completed_at)) return 0;
  const bool frees = copy_info && S_ISREG(copy_info->st_mode) && copy_info->st_nlink == 1;
  const std::uint64_t size = std::uint64_t(source_info.st_size);
  const std::uint64_t freed = frees ? std::uint64_t(copy_info->st_size) : 0;
  return size > freed ? size - freed : 0;
}

Result<std::uint64_t> directory_bytes_needed(const fs::path& source, const std::optional<fs::path>& copy,
                                             std::optional<InodeTime> completed_at,
                                             std::span<const std::string_view> excluded) {
  auto names = sorted_names(source);
  if (!names) return std::unexpected(std::move(names.error()));
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    if (is_excluded(name, excluded)) continue;
    const auto copy_entry_path = copy ? std::optional<fs::path>(*copy / name) : std::nullopt;
    auto bytes = entry_bytes_needed(source / name, copy_entry_path, completed_at, excluded);
    if (!bytes) return bytes;
    total += *bytes;
  }
  return total;
}

fs::path partial_backup_path(const fs::path& install_dir) {
  return staging_dir(install_dir) / kPartialBackupName;
}

// What the next backup starts from: the complete backup, else what a killed backup left, else
// nothing (an empty tree).
std::optional<fs::path> backup_starting_point(const fs::path& install_dir) {
  if (is_real_directory(backup_dir(install_dir))) return backup_dir(install_dir);
  if (is_real_directory(partial_backup_path(install_dir))) return partial_backup_path(install_dir);
  return std::nullopt;
}

Result<void> make_directory(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return failed("create directory", directory, ec);
  return {};
}

// Without a complete backup, what a killed backup left is brought up to date like any other tree;
// anything else under either name (a file, a link) is no backup and goes.
Result<void> start_from_leftover(const fs::path& backup, const fs::path& partial) {
  if (auto removed = remove_tree(backup); !removed) return removed;
  if (is_real_directory(partial)) return {};
  if (auto removed = remove_tree(partial); !removed) return removed;
  return make_directory(partial);
}

// Moves the previous backup to `partial`, where no restore reads it (a leftover there is older
// and goes). The move is on disk before anything inside it changes, so that a power cut never
// leaves a half-updated tree named .backup.
Result<void> start_from_previous_backup(const fs::path& install_dir, const fs::path& partial) {
  const fs::path backup = backup_dir(install_dir);
  if (!is_real_directory(backup)) return start_from_leftover(backup, partial);
  if (auto removed = remove_tree(partial); !removed) return removed;
  if (auto created = make_directory(partial.parent_path()); !created) return created;
  if (::rename(backup.c_str(), partial.c_str()) != 0) return failed("rename", backup, errno);
  if (auto synced = sync_directory(install_dir); !synced) return synced;
  return sync_directory(partial.parent_path());
}

Result<void> build_backup_steps(const fs::path& install_dir) {
  const fs::path staging = staging_dir(install_dir);
  const fs::path partial = partial_backup_path(install_dir);
  if (auto started = start_from_previous_backup(install_dir, partial); !started) return started;
  kill_point("backup-moved");
  const auto completed_at = read_completion_stamp(partial);
  // From here on every copy gets a ctime later than any change the installation had before.
  wait_for_next_clock_tick();
  auto updated = bring_directory_up_to_date(install_dir, partial, completed_at, PROTECTED_NAMES);
  if (!updated) return updated;
  if (auto synced = sync_file_system(partial); !synced) return synced;
  write_completion_stamp(partial);
  kill_point("backup-synced");
  if (::rename(partial.c_str(), backup_dir(install_dir).c_str()) != 0) return failed("rename", partial, errno);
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
  // Invariant: a backup is complete or absent. It is brought up to date under a name that no
  // restore reads, synced, and only then named .backup again.
  return with_context(build_backup_steps(install_dir), "Failed to create backup");
}

Result<std::uint64_t> backup_bytes_needed(const fs::path& install_dir) {
  const auto start = backup_starting_point(install_dir);
  const auto completed_at = start ? read_completion_stamp(*start) : std::nullopt;
  return directory_bytes_needed(install_dir, start, completed_at, PROTECTED_NAMES);
}

Result<void> make_installation_durable(const fs::path& install_dir) {
  // Invariant: the extracted files are on disk before any state claims them (`pending`).
  auto synced = sync_file_system(install_dir);
  kill_point("durable");
  return synced;
}

}  // namespace bm
