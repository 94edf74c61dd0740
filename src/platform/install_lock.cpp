// The installation lock: flock(LOCK_EX | LOCK_NB) on a read-only descriptor of the directory.
// flock locks belong to the open file description, so two opens conflict even in one process,
// and the lock ends with the last descriptor of that description (the process's exit included).
#include "platform/install_lock.hpp"

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include "test_seams.hpp"

namespace bm {

namespace {

Error held_elsewhere(const std::filesystem::path& install_dir) {
  return Error(fmt::format("Another bm-updater is updating {}", install_dir.string()));
}

}  // namespace

Result<InstallLock> lock_installation_within(const std::filesystem::path& install_dir,
                                             std::chrono::milliseconds bound) {
  // The deadline is taken before the first attempt, so a zero bound still makes one try before
  // reporting the lock as held.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto lock = try_lock_installation(install_dir);
    // Failures other than a held lock, such as a directory that cannot be opened, end the wait at
    // once; only a held lock is retried, every 50 ms.
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(held_elsewhere(install_dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<InstallLock> lock_installation(const std::filesystem::path& install_dir) {
  auto lock = try_lock_installation(install_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // One attempt with no waiting: a held lock becomes the same "Another bm-updater" error that the
  // bounded wait gives at its deadline.
  if (!*lock) return std::unexpected(held_elsewhere(install_dir));
  return std::move(**lock);
}

Result<std::optional<InstallLock>> try_lock_installation(const std::filesystem::path& install_dir) {
  std::error_code ec;
  // The directory is created first, so a fresh installation can be locked before anything is
  // written into it.
  std::filesystem::create_directories(install_dir, ec);
  if (ec) {
    return fail_with(fmt::format("Failed to create installation directory {}", install_dir.string()),
                     error_from(ec));
  }
  FileDescriptor directory(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return fail_with(fmt::format("Failed to open installation directory {}", install_dir.string()),
                     errno_error(errno));
  }
  int locked = 0;
  // A flock call interrupted by a signal is retried; any other failure falls through with errno
  // still set by it.
  do {
    locked = ::flock(directory.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    pause_point("locked");
    return std::optional<InstallLock>(InstallLock(std::move(directory)));
  }
  // EWOULDBLOCK means another open description holds the lock, and it is reported as an empty
  // optional rather than an error.
  if (errno == EWOULDBLOCK) return std::optional<InstallLock>();
  return fail_with(fmt::format("Failed to lock installation directory {}", install_dir.string()),
                   errno_error(errno));
}

}  // namespace bm
