// Rollback puts back the installation from .backup and records it in the update state; the backup
// stays, so a rollback can be repeated.
#include "update/rollback.hpp"

#include <system_error>

#include "logging.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

constexpr std::string_view kRollbackReason = "Rollback performed due to crash loop or manual request";

bool is_present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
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

}  // namespace bm
