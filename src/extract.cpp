// Package extraction. The archive file is decoded by the zstd stream (zstd_stream.hpp: fixed
// buffers, frames decoded back to back) and handed to libarchive's tar reader through a read
// callback; libarchive only parses the headers and hands back data blocks that point into the
// stream's output buffer, which go straight to the target files. Every entry is
// written by this file's own code so that the path rules hold exactly: an unsafe path text, or a
// target whose resolved parent lies outside the resolved destination, is skipped with a warning.
// Memory use is the two buffers plus one entry's header, whatever the size of the archive.
//
// Entries are replaced, never rewritten: each file, link and hard link is made under a temporary
// name in its directory (a file is written unnamed where the file system allows, and named only
// once complete) and renamed over the old entry, so a path holds the old or the new entry at every
// moment, a running program keeps the file it opened, and a running executable is replaced
// without "Text file busy". A manifest.json at the top of the package names the installed version,
// so it is held back, written but not placed, and renamed only after every other entry.
#include "extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "logging.hpp"
#include "platform/self_replace.hpp"
#include "state/layout.hpp"
#include "tar_stream.hpp"
#include "test_seams.hpp"
#include "utf8.hpp"

namespace bm {
namespace fs = std::filesystem;

namespace {

// Short and fixed, so that a temporary name fits wherever the entry's own name does.
constexpr std::string_view kTemporaryPrefix = ".bm-extract-";
constexpr int kExtractNameAttempts = 100;

// ---------------------------------------------------------------------------------------------
// Path text

std::string display(const fs::path& path) { return path_text(path.native()); }

// ---------------------------------------------------------------------------------------------
// System calls

std::unexpected<Error> system_error() { return std::unexpected(errno_error(errno)); }

Result<void> make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail_with(fmt::format("create directory {}", display(path)), error_from(error));
  return {};
}

// An entry made under a temporary name: removed again unless it was renamed into place, so an
// error leaves no stray name behind.
class TemporaryEntry {
 public:
  explicit TemporaryEntry(fs::path path) : path_(std::move(path)) {}
  TemporaryEntry(TemporaryEntry&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryEntry& operator=(TemporaryEntry&& other) noexcept {
    discard();
    path_ = std::exchange(other.path_, {});
    return *this;
  }
  ~TemporaryEntry() { discard(); }

  const fs::path& path() const { return path_; }

  // Renames over `target`; an empty directory in the way is removed (a file replacing a folder).
  Result<void> rename_over(const fs::path& target) {
    if (auto renamed = rename_entry_over(path_, target); !renamed) return renamed;
    path_.clear();
    return {};
  }

 private:
  void discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  fs::path path_;
};

fs::path temporary_path(const fs::path& target) {
  return target.parent_path() / (std::string(kTemporaryPrefix) + random_alphanumeric_suffix());
}

// Makes an entry under a fresh temporary name beside `target` with `make` (which returns false
// with errno set); a name that exists already is retried with new random characters.
template <class Make>
Result<TemporaryEntry> make_temporary(const fs::path& target, Make make) {
  for (int attempt = 0; attempt < kExtractNameAttempts; ++attempt) {
    fs::path path = temporary_path(target);
    if (make(path)) return TemporaryEntry(std::move(path));
    if (errno != EEXIST) return system_error();
  }
  return fail("too many temporary files exist");
}

}  // namespace

// The path with its longest resolvable leading part resolved through its symbolic links and the
// rest appended as written. Nothing when a part exists but cannot be resolved (a link loop, no
// permission): such a path is never taken to be inside.
std::optional<fs::path> resolve_existing_part(fs::path existing) {
  std::vector<fs::path> missing;
  for (;;) {
    if (char* resolved = ::realpath(existing.c_str(), nullptr)) {
      fs::path result(resolved);
      std::free(resolved);
      for (auto part = missing.rbegin(); part != missing.rend(); ++part) result /= *part;
      return result.lexically_normal();
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    fs::path parent = existing.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == existing) return std::nullopt;
    missing.push_back(existing.filename());
    existing = std::move(parent);
  }
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

bool parent_resolves_inside(const fs::path& path, const fs::path& resolved_root) {
  auto resolved = resolve_existing_part(path.parent_path());
  return resolved && lies_inside(*resolved, resolved_root);
}

Result<void> rename_entry_over(const fs::path& from, const fs::path& target) {
  if (::rename(from.c_str(), target.c_str()) == 0) return {};
  const int rename_error = errno;  // the error worth reporting, not the rmdir's
  if (rename_error != EISDIR || ::rmdir(target.c_str()) != 0) return std::unexpected(errno_error(rename_error));
  if (::rename(from.c_str(), target.c_str()) != 0) return system_error();
  return {};
}

Result<void> place_link(const fs::path& target, const std::string& link_text, timespec modified) {
  auto link = make_temporary(target, [&link_text](const fs::path& path) {
    return ::symlink(link_text.c_str(), path.c_str()) == 0;
  });
  if (!link) return std::unexpected(std::move(link.error()));
  timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (::utimensat(AT_FDCWD, link->path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return system_error();
  }
  return link->rename_over(target);
}

namespace {

// A file being written for one entry. Where the file system allows, it has no name at all until
// it is complete, so a process killed while writing it leaves nothing behind; elsewhere it has a
// temporary name from the start.
struct NewFile {
  FileDescriptor file;
  std::optional<TemporaryEntry> entry;
};

// A new file in the target's directory: unnamed (O_TMPFILE), or else created exclusively under a
// temporary name, never through a link.
Result<NewFile> create_new_file(const fs::path& target) {
  fs::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return NewFile{FileDescriptor(fd), std::nullopt};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return system_error();
  auto entry = make_temporary(target, [&fd](const fs::path& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (!entry) return std::unexpected(std::move(entry.error()));
  return NewFile{FileDescriptor(fd), std::move(*entry)};
}

// Closes the complete file and renames it over `target`; an unnamed file gets its temporary name
// first (through its /proc descriptor link, which needs no privilege).
Result<void> place_new_file(NewFile& file, const fs::path& target) {
  if (!file.entry) {
    const std::string descriptor_link = fmt::format("/proc/self/fd/{}", file.file.get());
    auto named = make_temporary(target, [&descriptor_link](const fs::path& path) {
      return ::linkat(AT_FDCWD, descriptor_link.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    if (!named) return std::unexpected(std::move(named.error()));
    file.entry = std::move(*named);
  }
  if (auto closed = file.file.close(); !closed) return closed;
  return file.entry->rename_over(target);
}

// ---------------------------------------------------------------------------------------------
// Containment

struct Destination {
  fs::path path;
  fs::path resolved;
  // The folder of the last entry, already found inside and created. Entries mostly come folder
  // by folder, and only a link entry can change where an existing path leads, so a link entry
  // forgets it and the next entry is checked in full.
  fs::path known_parent;
  // The top-level manifest.json, written but not yet renamed into place.
  std::optional<NewFile> held_manifest;
};

bool parent_lies_inside(const fs::path& path, const Destination& destination) {
  return parent_resolves_inside(path, destination.resolved);
}

// ---------------------------------------------------------------------------------------------
// Entries

enum class EntryKind { Regular, Directory, SymbolicLink, HardLink, Special };

EntryKind kind_of(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::HardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return EntryKind::Regular;
    case AE_IFDIR: return EntryKind::Directory;
    case AE_IFLNK: return EntryKind::SymbolicLink;
    default: return EntryKind::Special;
  }
}

std::string_view special_kind_name(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFIFO: return "FIFO";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFSOCK: return "socket";
    default: return "special file";
  }
}

std::string_view c_text(const char* text) { return text != nullptr ? text : ""; }

// Where one entry goes: its target, and for a hard link the file it links to.
struct Placement {
  fs::path relative;
  fs::path target;
  fs::path link_source;
};

std::optional<Placement> skip_unsafe(std::string_view text) {
  log::warn(log::kExtract, "Skipping potentially unsafe path: {}", text);
  return std::nullopt;
}

// The entry's placement, or nothing when the entry is skipped (after its warning, if any).
std::optional<Placement> place_entry(archive_entry* entry, EntryKind kind,
                                     const Destination& destination) {
  std::string_view bytes = c_text(archive_entry_pathname(entry));
  std::string text = path_text(bytes);
  if (is_unsafe_path(text)) return skip_unsafe(text);
  Placement placement{normalised_relative_path(bytes), {}, {}};
  if (placement.relative.empty()) return std::nullopt;
  if (kind == EntryKind::Special) {
    log::warn(log::kExtract, "Skipping {} entry: {}", special_kind_name(entry), text);
    return std::nullopt;
  }
  placement.target = destination.path / placement.relative;
  bool known_parent = placement.target.parent_path().native() == destination.known_parent.native();
  if (!known_parent && !parent_lies_inside(placement.target, destination)) return skip_unsafe(text);
  if (kind != EntryKind::HardLink) return placement;

  // A hard link's source is a path inside the destination, held to the same rules as the entry.
  std::string_view source = c_text(archive_entry_hardlink(entry));
  fs::path relative_source = normalised_relative_path(source);
  if (is_unsafe_path(path_text(source)) || relative_source.empty()) {
    return skip_unsafe(text);
  }
  placement.link_source = destination.path / relative_source;
  if (!parent_lies_inside(placement.link_source, destination)) return skip_unsafe(text);
  return placement;
}

timespec modification_time(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return {0, UTIME_OMIT};
  return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

// Returns where the last data block ended.
Result<off_t> copy_entry_data(archive* reader, int fd) {
  off_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return end;
    if (status < ARCHIVE_WARN) return std::unexpected(tar_reader_error(reader));
    auto written = pwrite_all(fd, {static_cast<const char*>(block), size}, off_t(offset));
    if (!written) return std::unexpected(written.error());
    end = std::max(end, off_t(offset + la_int64_t(size)));
  }
}

bool is_top_level_manifest(const Placement& placement) {
  return placement.relative.lexically_normal() == kManifestName;
}

// The entry's data, times and mode in a new temporary file beside `target`; its write-back is
// started at once, so the sync before the state save finds little left to do.
Result<NewFile> write_new_file(archive* reader, archive_entry* entry, const fs::path& target) {
  auto created = create_new_file(target);
  if (!created) return std::unexpected(std::move(created.error()));
  const int fd = created->file.get();
  auto data_end = copy_entry_data(reader, fd);
  if (!data_end) return std::unexpected(std::move(data_end.error()));
  // A sparse entry may end in a hole that no data block covers.
  off_t size = archive_entry_size(entry);
  if (*data_end < size && ::ftruncate(fd, size) != 0) return system_error();
  timespec times[2] = {{0, UTIME_OMIT}, modification_time(entry)};
  if (::futimens(fd, times) != 0) return system_error();
  // Set after the data and explicitly, so the umask never narrows it; special bits never apply.
  if (::fchmod(fd, archive_entry_perm(entry) & 0777) != 0) return system_error();
  start_write_back(fd);
  return std::move(*created);
}

Result<void> write_regular_file(archive* reader, archive_entry* entry, const Placement& placement,
                                Destination& destination) {
  auto written = write_new_file(reader, entry, placement.target);
  if (!written) return std::unexpected(std::move(written.error()));
  // Invariant: the local version is written last (see extract_package).
  if (is_top_level_manifest(placement)) {
    destination.held_manifest = std::move(*written);
    return {};
  }
  return place_new_file(*written, placement.target);
}

Result<void> write_symbolic_link(archive_entry* entry, const fs::path& target) {
  const char* link_text = archive_entry_symlink(entry);
  return place_link(target, link_text != nullptr ? link_text : "", modification_time(entry));
}

bool same_file(const fs::path& first, const fs::path& second) {
  struct stat first_status {}, second_status {};
  return ::lstat(first.c_str(), &first_status) == 0 && ::lstat(second.c_str(), &second_status) == 0 &&
         first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

// Existing files are replaced, hard links too: an update extracts over the previous version.
Result<void> write_hard_link(const Placement& placement) {
  // Renaming one name of a file over another name of the same file does nothing at all.
  if (same_file(placement.link_source, placement.target)) return {};
  auto link = make_temporary(placement.target, [&placement](const fs::path& path) {
    return ::link(placement.link_source.c_str(), path.c_str()) == 0;
  });
  if (!link) return std::unexpected(std::move(link.error()));
  return link->rename_over(placement.target);
}

Result<void> write_entry(archive* reader, archive_entry* entry, EntryKind kind,
                         const Placement& placement, Destination& destination) {
  switch (kind) {
    case EntryKind::Regular: return write_regular_file(reader, entry, placement, destination);
    case EntryKind::SymbolicLink: return write_symbolic_link(entry, placement.target);
    case EntryKind::HardLink: return write_hard_link(placement);
    case EntryKind::Directory:
    case EntryKind::Special: break;
  }
  return {};
}

// A directory entry where the installation holds a file, or a link that leads to no directory:
// the package's tree wins, otherwise this and every later update would fail on that path. A link
// to a directory is left as it is (the entries below it are held to the containment rules).
Result<void> make_entry_directory(const fs::path& target) {
  struct stat found {};
  if (::lstat(target.c_str(), &found) == 0 && !S_ISDIR(found.st_mode)) {
    struct stat followed {};
    const bool leads_to_directory = ::stat(target.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
    if (!leads_to_directory && ::unlink(target.c_str()) != 0) {
      return fail_with(fmt::format("remove {}", display(target)), errno_error(errno));
    }
  }
  return make_directories(target);
}

Result<void> extract_entry(archive* reader, archive_entry* entry, Destination& destination) {
  EntryKind kind = kind_of(entry);
  auto placement = place_entry(entry, kind, destination);
  if (!placement) return {};
  fs::path parent = placement->target.parent_path();
  if (parent.native() != destination.known_parent.native()) {
    if (auto made = make_directories(parent); !made) return made;
    destination.known_parent = std::move(parent);
  }
  if (kind == EntryKind::SymbolicLink || kind == EntryKind::HardLink) destination.known_parent.clear();
  // Directories get no mode or time from the archive.
  if (kind == EntryKind::Directory) return make_entry_directory(placement->target);
  if (log::enabled(log::Level::Debug, log::kExtract)) {
    log::debug(log::kExtract, "Extracting: {}", display(placement->relative));
  }
  auto written = write_entry(reader, entry, kind, *placement, destination);
  if (!written) {
    return fail_with(fmt::format("Failed to extract: {}", display(placement->target)),
                     std::move(written.error()));
  }
  kill_point("extract");
  return {};
}

Result<void> install_held_manifest(Destination& destination) {
  if (!destination.held_manifest) return {};
  const fs::path target = destination.path / kManifestName;
  if (auto renamed = place_new_file(*destination.held_manifest, target); !renamed) {
    return fail_with(fmt::format("Failed to extract: {}", display(target)), std::move(renamed.error()));
  }
  return {};
}

Result<Destination> prepare_destination(const fs::path& path) {
  if (auto made = make_directories(path); !made) return std::unexpected(made.error());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return system_error();
  Destination destination{path, fs::path(resolved), {}, std::nullopt};
  std::free(resolved);
  return destination;
}

}  // namespace

std::string path_text(std::string_view bytes) {
  return utf8::replace_invalid(bytes, utf8::Replacement::ReplacementCharacterPerSequence);
}

bool is_unsafe_path(std::string_view text) {
  return text.find("..") != std::string_view::npos || text.starts_with('/');
}

fs::path normalised_relative_path(std::string_view bytes) {
  std::string normalised;
  if (bytes == "." || bytes.starts_with("./")) normalised = ".";
  while (!bytes.empty()) {
    std::size_t end = std::min(bytes.find('/'), bytes.size());
    std::string_view component = bytes.substr(0, end);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (component.empty() || component == ".") continue;
    if (!normalised.empty()) normalised += '/';
    normalised += component;
  }
  return normalised;
}

Result<void> extract_package(const fs::path& archive_path, const fs::path& destination_path) {
  auto destination = prepare_destination(destination_path);
  if (!destination) return std::unexpected(destination.error());
  auto stream = TarStream::open(archive_path);
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto entry = stream->next_entry();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) return install_held_manifest(*destination);
    if (auto extracted = extract_entry(stream->reader(), *entry, *destination); !extracted) {
      return extracted;
    }
  }
}

}  // namespace bm
