// The installation lock: flock(LOCK_EX | LOCK_NB) on a read-only descriptor of the directory.
// flock locks belong to the open file description, so two opens conflict even in one process,
// and the lock ends with the last descriptor of that description (the process's exit included).
#include "platform/install_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace bm {

Result<InstallLock> lock_installation(const std::filesystem::path& install_dir) {
  std::error_code ec;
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
  do {
    locked = ::flock(directory.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return InstallLock(std::move(directory));
  if (errno == EWOULDBLOCK) return fail("Another bm-updater is updating {}", install_dir.string());
  return fail_with(fmt::format("Failed to lock installation directory {}", install_dir.string()),
                   errno_error(errno));
}

}  // namespace bm
