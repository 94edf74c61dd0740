// The check of an installation against its file list. Worker threads take listed entries in turn
// (an atomic index) and each checks its entry completely: it reaches the parent directory from the
// installation's descriptor one component at a time (O_NOFOLLOW), looks at the entry itself with
// fstatat, and hashes a file whose type and size match through its own buffer. The differences of
// entry i land in slot i, so the result keeps the list's order whatever thread finished first.
#include "delta/tree_check.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "sha256.hpp"
#include "state/layout.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

using delta::EntryType;
using delta::FileEntry;

// One buffer of this size per worker, allocated once and reused for every file that worker hashes.
constexpr std::size_t kReadBufferSize = 1024 * 1024;
// With at most four workers, at most four of these buffers exist at once.
constexpr unsigned kMaxThreads = 4;
// How long the waiting thread sleeps between progress reports when no worker has finished.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Written by the updater, not by the package: they differ from any list by design.
constexpr std::array<std::string_view, 5> kUncheckedTopNames = {
    kManifestName, delta::kFileListName, kStateName, kLogName, kAssetBundleName};

std::string_view type_name(EntryType type) {
  switch (type) {
    case EntryType::File: return "file";
    case EntryType::Directory: return "directory";
    case EntryType::Link: return "link";
  }
  // Reached only for a value outside the listed enumerators.
  return "entry";
}

std::string_view found_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "link";
  return "special file";
}

bool has_type(mode_t mode, EntryType type) {
  switch (type) {
    case EntryType::File: return S_ISREG(mode);
    case EntryType::Directory: return S_ISDIR(mode);
    case EntryType::Link: return S_ISLNK(mode);
  }
  // Reached only for a value outside the enumerators; such an entry never matches any type.
  return false;
}

std::string system_text(int error_number) { return errno_error(error_number).message(); }

// What one worker found for one entry.
struct EntryReport {
  std::vector<Difference> differences;
  void add(DifferenceKind kind, const FileEntry& entry, std::string detail = {}) {
    differences.push_back({kind, entry.path, std::move(detail)});
  }
  // The entry cannot be reached or examined: missing when it is not there, unreadable otherwise.
  void add_failure(const FileEntry& entry, int error_number) {
    // ENOTDIR means a parent component is not a directory, and ELOOP means a link met under
    // O_NOFOLLOW. Both count as Missing, so entries below a directory replaced by a link are
    // reported missing.
    if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP) {
      add(DifferenceKind::Missing, entry);
    } else {
      add(DifferenceKind::Unreadable, entry, system_text(error_number));
    }
  }
};

struct SharedCheck {
  int root_fd = -1;
  const std::vector<FileEntry>* entries = nullptr;
  // One slot per entry, each written by the single worker that drew its index, so the slots need
  // no lock.
  std::vector<EntryReport> reports;
  std::atomic<std::size_t> next_entry{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::mutex mutex;
  std::condition_variable finished;
  // Set to the thread count before any worker starts. Each worker lowers it under `mutex` as it
  // exits.
  unsigned running = 0;  // guarded by mutex
};

// The directory that holds `path` (its text before the last '/'), opened below `root_fd` one
// component at a time, never through a link; -1 with errno set when a component is missing, a
// link or not a directory.
FileDescriptor open_parent(int root_fd, std::string_view path, std::string_view& name) {
  // The root is duplicated, so the descriptor returned here is this function's own, and closing it
  // leaves root_fd open.
  FileDescriptor current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  // Example: "a/b/c" opens "a", then "b", and leaves "c" in `name`. A path without '/' returns the
  // duplicated root and the whole path as `name`.
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string component(path.substr(start, slash - start));
    // O_PATH opens the directory only for lookups. With O_DIRECTORY and O_NOFOLLOW, a component
    // that is a link fails with ENOTDIR or ELOOP instead of being followed.
    FileDescriptor next(::openat(current.get(), component.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    current = std::move(next);
  }
  name = path.substr(start);
  return current;
}

// Hashes the open file through `buffer`, adding the bytes to `bytes_done` as they are read and
// to `bytes_read`.
Result<std::string> hash_open_file(int fd, std::span<char> buffer, std::atomic<std::uint64_t>& bytes_done,
                                   std::uint64_t& bytes_read) {
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(std::move(hasher.error()));
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is simply retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(errno_error(errno));
    if (count == 0) return hasher->finish_hex();
    hasher->update(buffer.first(std::size_t(count)));
    // The shared counter grows as each chunk is read, so progress moves even inside a single large
    // file.
    bytes_done += std::uint64_t(count);
    bytes_read += std::uint64_t(count);
  }
}

void check_file_content(int parent_fd, const std::string& name, const FileEntry& entry,
                        std::span<char> buffer, SharedCheck& shared, EntryReport& report) {
  FileDescriptor file(::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return report.add_failure(entry, errno);
  std::uint64_t bytes_read = 0;
  auto digest = hash_open_file(file.get(), buffer, shared.bytes_done, bytes_read);
  // A file that failed or shrank while it was read still counts for its listed size.
  shared.bytes_done += entry.size - std::min(entry.size, bytes_read);
  if (!digest) return report.add(DifferenceKind::Unreadable, entry, digest.error().message());
  if (!sha256_text_matches(entry.sha256, *digest)) report.add(DifferenceKind::Modified, entry);
}

void check_file(int parent_fd, const std::string& name, const struct stat& found, const FileEntry& entry,
                std::span<char> buffer, SharedCheck& shared, EntryReport& report) {
  // The permission bits are checked apart from the content, so one file can give both WrongMode
  // and Modified.
  if ((found.st_mode & 0777) != (entry.mode & 0777)) {
    report.add(DifferenceKind::WrongMode, entry,
               fmt::format("expected {:04o}, found {:04o}", entry.mode & 0777, found.st_mode & 0777));
  }
  // When the size already differs, hashing is skipped and the listed size counts as done at once.
  if (std::uint64_t(found.st_size) != entry.size) {
    shared.bytes_done += entry.size;
    return report.add(DifferenceKind::Modified, entry,
                      fmt::format("size {} bytes, expected {}", found.st_size, entry.size));
  }
  check_file_content(parent_fd, name, entry, buffer, shared, report);
}

void check_link(int parent_fd, const std::string& name, const FileEntry& entry, EntryReport& report) {
  std::string target(PATH_MAX, '\0');
  // readlinkat does not end the text with a NUL. The length it returns gives the real end of the
  // target.
  const ssize_t length = ::readlinkat(parent_fd, name.c_str(), target.data(), target.size());
  if (length < 0) return report.add_failure(entry, errno);
  target.resize(std::size_t(length));
  if (target != entry.link_target) {
    report.add(DifferenceKind::WrongLinkTarget, entry,
               fmt::format("expected {}, found {}", entry.link_target, target));
  }
}

EntryReport check_entry(const FileEntry& entry, std::span<char> buffer, SharedCheck& shared) {
  EntryReport report;
  std::string_view name_view;
  FileDescriptor parent = open_parent(shared.root_fd, entry.path, name_view);
  if (!parent.valid()) {
    report.add_failure(entry, errno);
    if (entry.type == EntryType::File) shared.bytes_done += entry.size;
    return report;
  }
  const std::string name(name_view);
  struct stat found {};
  // AT_SYMLINK_NOFOLLOW reports a link at the path as a link, so a link where a file is listed is
  // WrongType.
  if (::fstatat(parent.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    report.add_failure(entry, errno);
  } else if (!has_type(found.st_mode, entry.type)) {
    report.add(DifferenceKind::WrongType, entry,
               fmt::format("expected {}, found {}", type_name(entry.type), found_type_name(found.st_mode)));
  } else if (entry.type == EntryType::File) {
    check_file(parent.get(), name, found, entry, buffer, shared, report);
    // check_file adds its own bytes to bytes_done. This early return keeps the addition below from
    // counting the file a second time.
    return report;
  } else if (entry.type == EntryType::Link) {
    check_link(parent.get(), name, entry, report);
  }
  if (entry.type == EntryType::File) shared.bytes_done += entry.size;
  return report;
}

void run_worker(SharedCheck& shared) {
  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  const auto& entries = *shared.entries;
  // The atomic post-increment hands each index to exactly one worker. A skipped path leaves its
  // slot empty.
  for (std::size_t index; (index = shared.next_entry++) < entries.size();) {
    if (!is_checked_path(entries[index].path)) continue;
    shared.reports[index] = check_entry(entries[index], {buffer.get(), kReadBufferSize}, shared);
  }
  // The count goes down under the mutex, and the waiting thread is woken so it can stop without
  // waiting out its interval.
  std::lock_guard lock(shared.mutex);
  --shared.running;
  shared.finished.notify_all();
}

std::uint64_t checked_bytes(const std::vector<FileEntry>& entries) {
  std::uint64_t total = 0;
  for (const FileEntry& entry : entries) {
    // The same filter the workers apply, so bytes_total covers exactly the files that are looked
    // at.
    if (entry.type == EntryType::File && is_checked_path(entry.path)) total += entry.size;
  }
  return total;
}

// Reports progress on this thread until every worker is done.
void wait_for_workers(SharedCheck& shared, std::uint64_t bytes_total, const CheckProgressCallback& progress) {
  std::unique_lock lock(shared.mutex);
  while (shared.running > 0) {
    // Wakes on a notify or after the interval. The callback runs with the mutex held, so a worker
    // finishing meanwhile waits for it to return.
    shared.finished.wait_for(lock, kProgressInterval);
    if (progress) progress({shared.bytes_done.load(), bytes_total});
  }
}

unsigned thread_count(std::size_t entry_count) {
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  // Examples: eight cores and two entries give 2 threads. An empty list gives 1. A
  // hardware_concurrency of 0 (unknown) is clamped to 1.
  return unsigned(std::min<std::size_t>(cores, std::max<std::size_t>(entry_count, 1)));
}

}  // namespace

std::string_view kind_name(DifferenceKind kind) {
  switch (kind) {
    case DifferenceKind::Missing: return "missing";
    case DifferenceKind::WrongType: return "wrong_type";
    case DifferenceKind::Modified: return "modified";
    case DifferenceKind::WrongMode: return "wrong_mode";
    case DifferenceKind::WrongLinkTarget: return "wrong_link_target";
    case DifferenceKind::Unreadable: return "unreadable";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string describe(const Difference& difference) {
  std::string_view label;
  switch (difference.kind) {
    case DifferenceKind::Missing: label = "Missing"; break;
    case DifferenceKind::WrongType: label = "Wrong type"; break;
    case DifferenceKind::Modified: label = "Modified"; break;
    case DifferenceKind::WrongMode: label = "Wrong mode"; break;
    case DifferenceKind::WrongLinkTarget: label = "Wrong link target"; break;
    case DifferenceKind::Unreadable: label = "Unreadable"; break;
  }
  // Detail is added in parentheses only when a check gave one. A value outside the enumerators
  // leaves the label empty.
  if (difference.detail.empty()) return fmt::format("{}: {}", label, difference.path);
  return fmt::format("{}: {} ({})", label, difference.path, difference.detail);
}

bool is_checked_path(std::string_view path) {
  const std::string_view top = path.substr(0, path.find('/'));
  // With no '/', the whole path is its own top component.
  if (std::ranges::find(kUncheckedTopNames, top) != kUncheckedTopNames.end()) return false;
  // Protected names are refused at every depth, not only at the top.
  for (const fs::path& component : fs::path(path)) {
    if (std::ranges::find(PROTECTED_NAMES, component.native()) != PROTECTED_NAMES.end()) return false;
  }
  return true;
}

Result<std::vector<Difference>> check_tree(const fs::path& install_dir, const delta::FileList& list,
                                           const CheckProgressCallback& progress) {
  // Links in install_dir itself are followed when it is opened. Below it, open_parent follows
  // none.
  FileDescriptor root(::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return fail_with(fmt::format("Failed to open installation directory {}", install_dir.string()),
                     errno_error(errno));
  }
  SharedCheck shared;
  shared.root_fd = root.get();
  shared.entries = &list.entries;
  shared.reports.resize(list.entries.size());
  const unsigned threads = thread_count(list.entries.size());
  shared.running = threads;
  std::vector<std::jthread> workers;
  // Every worker captures `shared` by reference. It outlives them because they are joined before
  // this function returns.
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&shared] { run_worker(shared); });
  wait_for_workers(shared, checked_bytes(list.entries), progress);
  // Destroying the jthreads joins them, so every slot in `reports` is final before it is read.
  workers.clear();
  std::vector<Difference> differences;
  // Slots are joined in index order, so the differences keep the list's order whatever thread
  // finished first.
  for (EntryReport& report : shared.reports) {
    std::ranges::move(report.differences, std::back_inserter(differences));
  }
  return differences;
}

}  // namespace bm
