// File descriptors, whole-file reads and atomic small-file replacement on plain POSIX calls.
#include "fs_util.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/random.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_seams.hpp"

namespace bm {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// Self-assignment is checked first: otherwise fd_ would be closed and then the same, now closed,
// number stored back through release().
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership by returning the number and storing -1, so neither the destructor nor close()
// will close it again; the caller must close what it gets.
int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Releasing first means the object holds nothing even when close fails, and a second close() finds
// -1 and returns success.
Result<void> FileDescriptor::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

namespace {

// Bytes per read in the fallback copy: 256 KiB, allocated once per copy_through_buffer call.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// Bytes asked for in each copy_file_range call (1 GiB); the loop repeats until the call returns 0,
// so a larger file takes several calls.
constexpr std::size_t kInKernelChunk = std::size_t(1) << 30;

std::unexpected<Error> system_error() { return std::unexpected(errno_error(errno)); }

// Errors with which copy_file_range says "not between these two files", not "the copy failed":
// across file systems, on kernels or file systems without support, or on special files.
bool in_kernel_copy_unsupported(int error_number) {
  switch (error_number) {
    case ENOSYS: case EXDEV: case EINVAL: case EOPNOTSUPP: case EPERM: case EBADF: return true;
    default: return false;
  }
}

// Reads from `from`'s current offset until read returns 0 (end of file) and writes each chunk in
// full; EINTR repeats the read, and any other error ends the copy.
Result<void> copy_through_buffer(int from, int to) {
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    ssize_t count = ::read(from, buffer.get(), kCopyBufferSize);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return system_error();
    if (count == 0) return {};
    if (auto written = write_all(to, {buffer.get(), std::size_t(count)}); !written) return written;
  }
}

}  // namespace

Result<void> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return system_error();
    // A short write drops only what was written: with 10 bytes left and a count of 4, the next
    // write gets the last 6.
    bytes = bytes.subspan(std::size_t(count));
  }
  return {};
}

Result<void> pwrite_all(int fd, std::span<const char> bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t count = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return system_error();
    bytes = bytes.subspan(std::size_t(count));
    // pwrite leaves the file offset where it is, so the position moves here by what was written.
    offset += count;
  }
  return {};
}

Result<void> copy_fd_contents(int from, int to) {
  bool copied_any = false;
  for (;;) {
    // Null offsets make the kernel read and advance both descriptors' own file offsets, which is
    // why the buffer fallback can carry on from the same place.
    ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, kInKernelChunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // The fallback is only taken before any byte has moved; once part of the data has been
      // copied in the kernel, the error is returned as it is.
      if (!copied_any && in_kernel_copy_unsupported(errno)) return copy_through_buffer(from, to);
      return system_error();
    }
    // Some files (those of /proc, for instance) report no data to copy_file_range yet can be read.
    if (count == 0) return copied_any ? Result<void>{} : copy_through_buffer(from, to);
    copied_any = true;
  }
}

// An offset and length of 0 cover the whole file; the call's result is ignored.
void start_write_back(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<void> sync_file_system(const std::filesystem::path& path) {
  // One message covers both a failed open (not a directory, missing) and a failed syncfs; errno
  // belongs to whichever call failed.
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::syncfs(directory.get()) != 0) {
    return fail_with(fmt::format("sync {}", path.string()), errno_error(errno));
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& path) {
  // As in sync_file_system, errno comes from whichever call failed, the open or the fsync.
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) {
    return fail_with(fmt::format("sync {}", path.string()), errno_error(errno));
  }
  return {};
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_error(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    // EINTR repeats the read; a return of 0 ends the loop, so an empty file gives an empty string.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  return text;
}

namespace {

constexpr int kTemporaryNameAttempts = 16;

std::string random_suffix() {
  std::uint64_t bits = 0;
  // A short read counts as a failure just like -1 does.
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // Without the kernel's randomness the name is still unlikely to exist; O_EXCL decides anyway.
    bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Always 16 zero-padded hexadecimal digits.
  return fmt::format("{:016x}", bits);
}

Result<void> write_and_sync(ExclusiveTemporary& temporary, std::string_view text) {
  if (auto written = write_all(temporary.descriptor.get(), text); !written) return written;
  // Without the sync a power cut after the rename can leave an empty file under the final name.
  if (::fsync(temporary.descriptor.get()) != 0) return std::unexpected(errno_error(errno));
  // Closing here returns the close error instead of losing it in the destructor, before the caller
  // renames the file.
  return temporary.descriptor.close();
}

std::string temporary_prefix(const std::filesystem::path& target) {
  // For target /opt/x/state.json this gives ".state.json.tmp-"; create_exclusive_temporary then
  // appends "<pid>-" and the random digits.
  return "." + target.filename().string() + ".tmp-";
}

// The process that wrote `name` (".<target>.tmp-<pid>-<random>"), when the name says.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  // Trace: "4821-00ab…" parses 4821 with end on '-', which is accepted; "4821" alone fails because
  // end reaches the end of the name; no leading digits fails too.
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc{} || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

// Only a process that certainly no longer exists: one that cannot be signalled for lack of
// permission is still alive.
bool process_is_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_abandoned_temporaries(const std::filesystem::path& target) {
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  // The first error, including one opening the directory, ends the scan without reporting
  // anything.
  for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    auto writer = writer_of(path.filename().native(), prefix);
    struct stat status {};
    // lstat does not follow links, so a symbolic link or directory with a matching name is never
    // unlinked.
    if (!writer || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // process_is_gone excludes this process's own id, so temporaries of its own writes in progress
    // stay.
    if (process_is_gone(*writer)) ::unlink(path.c_str());
  }
}

Result<ExclusiveTemporary> create_exclusive_file(const std::filesystem::path& directory,
                                                 const std::function<std::string()>& next_name,
                                                 mode_t mode, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::filesystem::path candidate = directory / next_name();
    FileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return ExclusiveTemporary{std::move(candidate), std::move(fd)};
    // EEXIST and EINTR each use up one attempt and move on to the next name; any other error stops
    // at once.
    if (errno != EEXIST && errno != EINTR) return std::unexpected(errno_error(errno));
  }
  return fail("too many temporary files exist");
}

Result<ExclusiveTemporary> create_exclusive_temporary(const std::filesystem::path& target) {
  // The pid part is built once; each attempt draws a fresh random suffix from the lambda.
  const std::string prefix = fmt::format("{}{}-", temporary_prefix(target), ::getpid());
  return create_exclusive_file(target.parent_path(), [&] { return prefix + random_suffix(); }, 0666,
                               kTemporaryNameAttempts);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                               const AtomicWriteMessages& messages) {
  // A write killed before its rename left its temporary beside the file: it goes now, so that
  // no stray copy of the state or the manifest lingers in the installation and its backups.
  remove_abandoned_temporaries(path);
  auto temporary = create_exclusive_temporary(path);
  if (!temporary) return fail_with(std::string(messages.write), std::move(temporary.error()));
  // Captures `temporary` by reference and is only called once the temporary exists.
  auto remove_temporary = [&] { ::unlink(temporary->path.c_str()); };
  if (auto written = write_and_sync(*temporary, text); !written) {
    remove_temporary();
    return fail_with(std::string(messages.write), std::move(written.error()));
  }
  kill_point("atomic-rename");
  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int error_number = errno;
    remove_temporary();
    return fail_with(std::string(messages.rename), errno_error(error_number));
  }
  return {};
}

}  // namespace bm
