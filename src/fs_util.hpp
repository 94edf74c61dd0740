// The thin layer over file system calls that every module shares: the descriptor owner, the
// write-everything loops, the in-kernel copy with its read/write fallback, whole-file reads,
// exclusively created temporary files and the atomic replace of a small file (write a temporary
// file, sync it, rename it over the target). Errors carry the system's text (strerror).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "error.hpp"

namespace bm {

// Owns a file descriptor and closes it when it goes out of scope. `close()` closes early and
// reports the result, which matters after writing (a late write error can surface there).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  [[nodiscard]] Result<void> close();

 private:
  int fd_;
};

// Writes every byte, retrying short writes and EINTR.
[[nodiscard]] Result<void> write_all(int fd, std::span<const char> bytes);
// The same at an explicit offset (pwrite), leaving the file offset alone.
[[nodiscard]] Result<void> pwrite_all(int fd, std::span<const char> bytes, off_t offset);

// Streams everything from `from`'s current offset to `to`'s current offset: in the kernel
// (copy_file_range) where it can, through a buffer where the kernel cannot copy between the two.
[[nodiscard]] Result<void> copy_fd_contents(int from, int to);

// Starts write-back of everything written to `fd` so far without waiting for it, so that a later
// sync of the whole file system finds little left to do. Advice only: it never fails.
void start_write_back(int fd);

// Flushes the whole file system that holds `path` (syncfs): every file written before the call is
// on disk when it returns. The error names the path.
[[nodiscard]] Result<void> sync_file_system(const std::filesystem::path& path);

// fsync of a directory, so that names created or renamed in it survive a power cut.
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& directory);

// The whole file as text; the error is the system's.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// A file this process has just created, open for writing.
struct ExclusiveTemporary {
  std::filesystem::path path;
  FileDescriptor descriptor;
};

// Creates a new file in `directory` under the first name from `next_name` that is free, trying at
// most `attempts` names, exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, `mode` before the umask) so that
// nothing already in the directory, a symbolic link least of all, is ever opened in its place.
// When every name is taken: "too many temporary files exist"; any other error is the system's.
[[nodiscard]] Result<ExclusiveTemporary> create_exclusive_file(
    const std::filesystem::path& directory, const std::function<std::string()>& next_name,
    mode_t mode, int attempts);

// A new file beside `target`, named ".<target name>.tmp-<pid>-<random>", created as above with
// 0666. The process id in the name tells a temporary whose writer died from one still being written.
[[nodiscard]] Result<ExclusiveTemporary> create_exclusive_temporary(const std::filesystem::path& target);

// Removes the temporaries of `target` (regular files only) whose writing process no longer exists:
// what a write killed between its temporary and its rename left behind. Best effort, silent.
void remove_abandoned_temporaries(const std::filesystem::path& target);

// Writes `text` to a fresh temporary file beside `path`, syncs it, and renames it onto `path`, so
// a reader sees the old or the new content and a power cut never leaves a partial file. The
// temporary file is removed on every failure. Each failing step returns the system error wrapped
// in that step's message.
struct AtomicWriteMessages {
  std::string_view write = "Failed to write temporary file";
  std::string_view rename = "Failed to rename file";
};
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                             const AtomicWriteMessages& messages = {});

}  // namespace bm
