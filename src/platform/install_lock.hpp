// One updater per installation: an exclusive advisory lock (flock) on the installation directory
// itself, so no lock file joins the installation. The lock is taken without waiting: a second
// updater fails at once with "Another bm-updater is updating {dir}" instead of queueing behind a
// long update. The kernel drops the lock when its descriptor closes, so a killed updater never
// blocks the next one; the descriptor is close-on-exec, so the game client started by an update
// does not keep the installation locked.
//
//   auto lock = lock_installation(install_dir);
//   if (!lock) return std::unexpected(std::move(lock.error()));
//   ... write the installation; the lock is released when `lock` goes out of scope ...
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "fs_util.hpp"

namespace bm {

// Held for as long as the object lives; moving it moves the lock.
class InstallLock {
 public:
  explicit InstallLock(FileDescriptor directory) : directory_(std::move(directory)) {}

 private:
  FileDescriptor directory_;
};

// Creates the installation directory when it is missing (a first installation locks it too),
// then locks it. Fails at once when another process holds the lock.
[[nodiscard]] Result<InstallLock> lock_installation(const std::filesystem::path& install_dir);

// The same without the refusal: none while another process holds the lock.
[[nodiscard]] Result<std::optional<InstallLock>> try_lock_installation(const std::filesystem::path& install_dir);

// The same, but while another process holds the lock, tries again for up to `bound` before it
// fails with the same message. For `confirm`: the client it comes from was started by an updater
// that still holds the lock for the moment it takes to exit.
[[nodiscard]] Result<InstallLock> lock_installation_within(const std::filesystem::path& install_dir,
                                                           std::chrono::milliseconds bound);

}  // namespace bm
