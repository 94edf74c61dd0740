// How an interrupted apply is finished. Which backup belongs to the interrupted apply follows from
// the pipeline's order: the installation is only written after the new backup is in place, so a
// backup naming the version the apply started from is this apply's, and while the backup names
// anything else the installation has not been touched yet and a fresh backup is right. No backup
// at all means the same: the backup step was cut short while it brought the previous backup up to
// date under staging, and the fresh backup starts from what it left. A delta builds its files
// against the old tree, so an interrupted delta apply is not finished over a half-placed tree: the
// backup is restored and the delta placed again from the start.
#include "update/resume.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "download.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"
#include "update/delta.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnknownVersion = "an unknown version";

bool is_present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The version a backup holds: its manifest.json's, "0.0.0" without one; none when there is no
// backup or its manifest cannot be read.
std::optional<std::string> backup_version(const fs::path& install_dir) {
  const fs::path backup = backup_dir(install_dir);
  if (!is_present(backup)) return std::nullopt;
  auto manifest = read_local_manifest(backup);
  if (!manifest) return std::nullopt;
  if (!*manifest) return std::string(kNoInstalledVersion);
  return (*manifest)->version;
}

// Without `old_version` (an interrupted `apply`) nothing tells the backups apart, and any existing
// one is complete: it is kept rather than replaced by a tree that may be half-updated. Without a
// backup the installation is whole (see above).
bool backup_is_this_applys(const fs::path& install_dir, const UpdateState& state) {
  if (!state.old_version) return is_present(backup_dir(install_dir));
  auto version = backup_version(install_dir);
  return version && *version == *state.old_version;
}

// The package the interrupted apply verified, still whole in staging: the same version, the exact
// size and the manifest's digest. Anything less counts as gone.
std::optional<InterruptedApply> staged_package(const Manifest& remote, const fs::path& install_dir,
                                               const UpdateState& state) {
  if (!state.new_version || *state.new_version != remote.version) return std::nullopt;
  auto package = choose_package(remote, "no package");
  if (!package) return std::nullopt;
  const fs::path path = staged_package_path(install_dir, *package);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  if (fs::file_size(path, error) != package->size_bytes || error) return std::nullopt;
  if (!verify_file_sha256(path, package->sha256)) return std::nullopt;
  return InterruptedApply{*package, path, BackupChoice::TakeNew};
}

// The delta the interrupted apply verified, still whole in staging, for the version the state names.
bool delta_still_staged(const Manifest& remote, const fs::path& install_dir, const UpdateState& state) {
  if (!state.new_version || *state.new_version != remote.version || !state.old_version) return false;
  return staged_delta(remote, *state.old_version, install_dir).has_value();
}

Result<void> restore_backup_of(const fs::path& install_dir, UpdateState& state,
                               const fs::path& state_file, const std::string& target) {
  auto restored = with_context(restore_installation(install_dir, backup_dir(install_dir)),
                               "Failed to restore the backup of the interrupted update");
  if (!restored) return restored;
  state.status = UpdateStatus::RolledBack;
  state.error = fmt::format("Interrupted update to {} rolled back: its package was gone", target);
  return save_state(state, state_file);
}

}  // namespace

Result<std::optional<InterruptedApply>> resume_interrupted_apply(const Manifest& remote,
                                                                 const fs::path& install_dir,
                                                                 UpdateState& state,
                                                                 const fs::path& state_file,
                                                                 std::string_view log_target) {
  if (state.status != UpdateStatus::Applying) return std::nullopt;
  const std::string target = state.new_version.value_or(std::string(kUnknownVersion));
  const bool keep_backup = backup_is_this_applys(install_dir, state);
  if (auto staged = staged_package(remote, install_dir, state)) {
    log::warn(log_target, "Previous update to {} was interrupted; finishing it", target);
    staged->backup = keep_backup ? BackupChoice::KeepExisting : BackupChoice::TakeNew;
    return staged;
  }
  if (!keep_backup) {
    // The backup was never replaced, so the installation was never written: it is whole.
    log::warn(log_target, "Previous update to {} was interrupted before it changed the installation",
              target);
    return std::nullopt;
  }
  if (delta_still_staged(remote, install_dir, state)) {
    // A delta applies to the old files only: the tree goes back to the backup, and the update then
    // runs as usual, taking the staged delta again. The state stays `applying` until it does, so a
    // run that dies while restoring restores again.
    log::warn(log_target, "Previous update to {} was interrupted; restoring {} before its delta is applied again",
              target, *state.old_version);
    auto restored = with_context(restore_installation(install_dir, backup_dir(install_dir)),
                                 "Failed to restore the backup of the interrupted update");
    if (!restored) return std::unexpected(std::move(restored.error()));
    return std::nullopt;
  }
  log::warn(log_target, "Previous update to {} was interrupted and its package is gone; restoring {} first",
            target, state.old_version.value_or(std::string(kUnknownVersion)));
  auto restored = restore_backup_of(install_dir, state, state_file, target);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::nullopt;
}

BackupChoice backup_choice_for_apply(const fs::path& install_dir, const UpdateState& state) {
  if (state.status != UpdateStatus::Applying || !is_present(backup_dir(install_dir))) return BackupChoice::TakeNew;
  log::warn(log::kMain, "Previous apply was interrupted; finishing it");
  return BackupChoice::KeepExisting;
}

Result<void> prepare_backup(const fs::path& install_dir, BackupChoice choice, std::string_view log_target,
                            const std::function<void()>& before_copy) {
  if (choice == BackupChoice::TakeNew) return take_backup(install_dir, before_copy);
  log::info(log_target, "Keeping the backup of the interrupted update");
  return {};
}

}  // namespace bm
