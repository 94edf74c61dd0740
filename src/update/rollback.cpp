// Rollback puts back the installation from .backup and records it in the update state; the backup
// stays, so a rollback can be repeated. Cleanup removes .staging and, when asked, .backup, without
// looking at the state.
#include "update/rollback.hpp"

#include <system_error>

#include "logging.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

constexpr std::string_view kRollbackReason = "Rollback performed due to crash loop or manual request";

bool is_present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(error_from(ec));
  return {};
}

}  // namespace

Result<void> rollback_update(const std::filesystem::path& install_dir, UpdateState& state,
                             const std::filesystem::path& state_file) {
  log::info(log::kMain, "Rolling back to previous version...");
  const auto backup = backup_dir(install_dir);
  if (!is_present(backup)) return fail("No backup available for rollback");
  if (auto restored = restore_installation(install_dir, backup); !restored) return restored;
  state.status = UpdateStatus::RolledBack;
  state.error = std::string(kRollbackReason);
  if (auto saved = save_state(state, state_file); !saved) return saved;
  log::info(log::kMain, "Rollback complete. Previous version restored.");
  return {};
}

Result<void> cleanup_installation(const std::filesystem::path& install_dir,
                                  RemoveBackup remove_backup) {
  log::info(log::kMain, "Cleaning up...");
  if (const auto staging = staging_dir(install_dir); is_present(staging)) {
    log::info(log::kMain, "Removing staging directory...");
    if (auto removed = remove_tree(staging); !removed) return removed;
  }
  if (const auto backup = backup_dir(install_dir); remove_backup == RemoveBackup::Yes && is_present(backup)) {
    log::info(log::kMain, "Removing backup directory...");
    if (auto removed = remove_tree(backup); !removed) return removed;
  }
  log::info(log::kMain, "Cleanup complete.");
  return {};
}

}  // namespace bm
