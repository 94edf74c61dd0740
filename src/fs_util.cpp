// File descriptors, whole-file reads and atomic small-file replacement on plain POSIX calls.
#include "fs_util.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace bm {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> FileDescriptor::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_error(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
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

Result<void> write_file_atomic(const std::filesystem::path& path,
                               const std::filesystem::path& temporary, std::string_view text,
                               const AtomicWriteMessages& messages) {
  auto write_failed = [&](int error_number) {
    return fail_with(std::string(messages.write), errno_error(error_number));
  };
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return write_failed(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(errno);
    }
    text.remove_prefix(std::size_t(n));
  }
  // Without the sync a power cut after the rename can leave an empty file under the final name.
  if (::fsync(fd.get()) != 0) return write_failed(errno);
  if (auto closed = fd.close(); !closed) {
    return fail_with(std::string(messages.write), std::move(closed.error()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail_with(std::string(messages.rename), errno_error(errno));
  }
  return {};
}

}  // namespace bm
