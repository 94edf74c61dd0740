// The delta's placement, in the order place.hpp gives. A kill at any point leaves a tree mixed of
// old and new entries with the state `applying`; the next run restores the backup of this apply
// and places the delta again (update/resume.cpp).
#include "delta/place.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "state/layout.hpp"
#include "test_seams.hpp"

namespace bm::delta {

namespace fs = std::filesystem;
namespace {

// install_dir is held by reference, so the path given to installation_target must outlive the
// Target. resolved_root is the installation with its existing part resolved, and checked_path
// compares against it.
struct Target {
  const fs::path& install_dir;
  fs::path resolved_root;
};

std::unexpected<Error> failed(std::string_view action, const std::string& path, int error_number) {
  return fail_with(fmt::format("{} {}", action, path_text(path)), errno_error(error_number));
}

// Only the parent of the joined path is checked against the resolved root. The last component is
// left to the callers, which inspect it with lstat, open it with O_NOFOLLOW, or replace it.
Result<fs::path> checked_path(const Target& target, const std::string& relative) {
  fs::path path = target.install_dir / relative;
  if (!parent_resolves_inside(path, target.resolved_root)) {
    return fail("{} lies outside the installation", path_text(relative));
  }
  return path;
}

// lstat's file type, 0 when nothing is there (also when a folder above became a file).
Result<mode_t> entry_type(const fs::path& path, const std::string& relative) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info.st_mode & S_IFMT;
  // ENOTDIR covers a path whose parent is now a file, so there is nothing at the path to inspect
  // or remove.
  if (errno == ENOENT || errno == ENOTDIR) return mode_t(0);
  return failed("inspect", relative, errno);
}

// A folder where a file or link must go: the new version has nothing below it.
Result<void> clear_directory_in_the_way(const fs::path& path, const std::string& relative) {
  auto type = entry_type(path, relative);
  if (!type) return std::unexpected(std::move(type.error()));
  // Files and links are left in place here; only a directory would block the rename or link
  // placement that follows.
  if (*type != S_IFDIR) return {};
  std::error_code error;
  fs::remove_all(path, error);  // never follows a link
  if (error) return fail_with(fmt::format("remove {}", path_text(relative)), error_from(error));
  return {};
}

Result<void> make_parents(const fs::path& path, const std::string& relative) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail_with(fmt::format("create the folder of {}", path_text(relative)), error_from(error));
  return {};
}

// An existing file or link in the way is unlinked first. A new directory is created with mode 0700
// and then chmod'ed; the chmod also runs for a directory that already existed, so the mode always
// ends as entry.mode & 0777 with the special bits dropped.
Result<void> place_directory(const Target& target, const FileEntry& entry) {
  auto path = checked_path(target, entry.path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto type = entry_type(*path, entry.path);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != 0 && *type != S_IFDIR && ::unlink(path->c_str()) != 0) return failed("remove", entry.path, errno);
  if (*type != S_IFDIR) {
    if (auto made = make_parents(*path, entry.path); !made) return made;
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) return failed("create directory", entry.path, errno);
  }
  if (::chmod(path->c_str(), entry.mode & 0777) != 0) return failed("chmod", entry.path, errno);
  return {};
}

// The order matters: parents are created first, then a directory in the way is removed, and only
// then is the built file moved onto the path.
Result<void> place_built_file(const Target& target, const fs::path& built, const std::string& relative) {
  auto path = checked_path(target, relative);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto made = make_parents(*path, relative); !made) return made;
  if (auto cleared = clear_directory_in_the_way(*path, relative); !cleared) return cleared;
  if (auto renamed = rename_entry_over(built, *path); !renamed) {
    return fail_with(fmt::format("place {}", path_text(relative)), std::move(renamed.error()));
  }
  // A test seam reached after every placed file, so a kill can be injected between placements.
  kill_point("delta-place");
  return {};
}

// Opened for reading only, never through a link: the content stays exactly as it is.
Result<void> set_unchanged_mode(const Target& target, const FileEntry& entry) {
  auto path = checked_path(target, entry.path);
  if (!path) return std::unexpected(std::move(path.error()));
  // O_NOFOLLOW makes the open fail when the path is a link. Read-only access with fchmod changes
  // the mode without touching the content.
  FileDescriptor file(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) return failed("open", entry.path, errno);
  // Compares all of 07777 on disk against the entry's 0777 bits, so special bits count as a
  // difference. For example, 04755 on disk against an entry of 0755 leads to fchmod 0755, while
  // 0755 against 0755 returns without a write.
  if ((info.st_mode & 07777) == (entry.mode & 0777)) return {};
  if (::fchmod(file.get(), entry.mode & 0777) != 0) return failed("chmod", entry.path, errno);
  return {};
}

// As for files, parents are created and a directory in the way is cleared before the link is
// placed with its stored target.
Result<void> place_link_entry(const Target& target, const FileEntry& entry) {
  auto path = checked_path(target, entry.path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto made = make_parents(*path, entry.path); !made) return made;
  if (auto cleared = clear_directory_in_the_way(*path, entry.path); !cleared) return cleared;
  if (auto placed = place_link(*path, entry.link_target, {0, UTIME_OMIT}); !placed) {
    return fail_with(fmt::format("place link {}", path_text(entry.path)), std::move(placed.error()));
  }
  kill_point("delta-place");
  return {};
}

// A folder the new version drops keeps whatever the player put in it.
Result<void> remove_path(const Target& target, const std::string& relative) {
  auto path = checked_path(target, relative);
  if (!path) return std::unexpected(std::move(path.error()));
  auto type = entry_type(*path, relative);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == 0) return {};
  // A file or link is unlinked, which removes the link itself rather than what it points to. A
  // directory is only rmdir'ed, which fails while anything remains inside it.
  if (*type != S_IFDIR) return ::unlink(path->c_str()) == 0 ? Result<void>{} : failed("remove", relative, errno);
  if (::rmdir(path->c_str()) == 0) return {};
  // POSIX lets rmdir report a non-empty directory with either ENOTEMPTY or EEXIST, so both keep
  // the folder and log it instead of failing the update.
  if (errno != ENOTEMPTY && errno != EEXIST) return failed("remove", relative, errno);
  log::info(log::kExtract, "Keeping {}: it holds files the new version does not know", path_text(relative));
  return {};
}

// An exact path match, so only the manifest at the top of the tree is held back. One with the same
// name deeper in a folder is placed with the other files.
bool is_top_level_manifest(const FileEntry& entry) { return entry.path == kManifestName; }

// Files whose new content the delta built, from a Patch or Whole. The built copy is found in
// build_dir by the entry's index in entries.
bool is_built(const FileEntry& entry) { return entry.type == EntryType::File && entry.source != Source::Unchanged; }

Result<void> place_directories(const Target& target, const FileList& list) {
  for (const FileEntry& entry : list.entries) {
    if (entry.type != EntryType::Directory) continue;
    if (auto placed = place_directory(target, entry); !placed) return placed;
  }
  return {};
}

Result<void> place_files(const Target& target, const PreparedDelta& prepared) {
  const FileList& list = prepared.description;
  // The built file is chosen by position, not by path, so the loop walks entries by index.
  for (std::size_t index = 0; index < list.entries.size(); ++index) {
    const FileEntry& entry = list.entries[index];
    if (!is_built(entry) || is_top_level_manifest(entry)) continue;
    auto placed = place_built_file(target, built_file_path(prepared.build_dir, index), entry.path);
    if (!placed) return placed;
  }
  // Unchanged files only need their mode set, and this happens after all built files are in place.
  for (const FileEntry& entry : list.entries) {
    if (entry.type != EntryType::File || entry.source != Source::Unchanged) continue;
    if (auto set = set_unchanged_mode(target, entry); !set) return set;
  }
  return {};
}

// Links are placed after directories and files, so their folders already exist.
Result<void> place_links(const Target& target, const FileList& list) {
  for (const FileEntry& entry : list.entries) {
    if (entry.type != EntryType::Link) continue;
    if (auto placed = place_link_entry(target, entry); !placed) return placed;
  }
  return {};
}

// Deepest first: a path sorts after every folder above it, so reverse order visits it before them.
Result<void> remove_paths(const Target& target, std::vector<std::string> removed) {
  // The list is taken by value so sorting leaves the caller's copy alone. For example, {"a",
  // "a/b/c", "a/b"} sorts to "a/b/c", "a/b", "a".
  std::ranges::sort(removed, std::greater<>());
  for (const std::string& relative : removed) {
    if (auto gone = remove_path(target, relative); !gone) return gone;
  }
  return {};
}

// The file list, then the manifest that names the version: the last thing the delta writes.
Result<void> place_version_files(const Target& target, const PreparedDelta& prepared) {
  // Only when the package carried a file list; its built copy replaces the installed one before
  // the manifest is placed.
  if (prepared.has_file_list) {
    const std::string name(kFileListName);
    auto placed = place_built_file(target, built_file_list_path(prepared.build_dir), name);
    if (!placed) return placed;
  }
  const FileList& list = prepared.description;
  // The first built top-level manifest entry is placed and the function returns. If the
  // description has no such entry, nothing more is written.
  for (std::size_t index = 0; index < list.entries.size(); ++index) {
    const FileEntry& entry = list.entries[index];
    if (!is_built(entry) || !is_top_level_manifest(entry)) continue;
    return place_built_file(target, built_file_path(prepared.build_dir, index), entry.path);
  }
  return {};
}

// fs::absolute resolves a relative install_dir against the current directory before its existing
// part is resolved. A failure refuses the whole placement.
Result<Target> installation_target(const fs::path& install_dir) {
  auto root = resolve_existing_part(fs::absolute(install_dir));
  if (!root) return fail("cannot resolve {}", install_dir.string());
  return Target{install_dir, *root};
}

// A file list that is absent or unreadable counts as none.
std::optional<FileList> read_file_list(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto list = parse_file_list(*text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

// Runs each step in turn and stops at the first error. Directories come first, so later entries
// find their folders and modes. Built files and unchanged modes follow, then links, then removals
// deepest first, and last the file list and manifest.
Result<void> place_delta(const PreparedDelta& prepared, const fs::path& install_dir) {
  auto resolved = installation_target(install_dir);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Target& target = *resolved;
  const FileList& list = prepared.description;
  if (auto placed = place_directories(target, list); !placed) return placed;
  if (auto placed = place_files(target, prepared); !placed) return placed;
  if (auto placed = place_links(target, list); !placed) return placed;
  if (auto removed = remove_paths(target, list.removed); !removed) return removed;
  return place_version_files(target, prepared);
}

// Compares the file list in the backup with the installed one and removes every path the backup
// listed that the installed list lacks. For example, before {a, b, d/e} and after {a, d} removes
// d/e, then b. If either list is absent or unreadable, nothing is removed.
Result<void> remove_paths_dropped_since_backup(const fs::path& install_dir) {
  auto before = read_file_list(backup_dir(install_dir) / kFileListName);
  auto after = read_file_list(install_dir / kFileListName);
  if (!before || !after) return {};
  // The string_views point into after->entries, which lives until the function returns.
  std::set<std::string_view> kept;
  for (const FileEntry& entry : after->entries) kept.insert(entry.path);
  std::vector<std::string> dropped;
  for (const FileEntry& entry : before->entries) {
    if (!kept.contains(entry.path)) dropped.push_back(entry.path);
  }
  auto target = installation_target(install_dir);
  if (!target) return std::unexpected(std::move(target.error()));
  return remove_paths(*target, std::move(dropped));
}

}  // namespace bm::delta
