// `cleanup`: removes .staging and, with `--all`, .backup, without looking at the update state.
#include <system_error>

#include "commands/handlers.hpp"
#include "logging.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

enum class RemoveBackup { No, Yes };

// Any error from the check counts as absent, so a directory that cannot be inspected is skipped,
// not reported.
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

// Steps stop at the first failure, so if the staging directory cannot be removed the backup is
// left untouched.
Result<void> cleanup_installation(const std::filesystem::path& install_dir,
                                  RemoveBackup remove_backup) {
  log::info(log::kMain, "Cleaning up...");
  // The staging directory goes whatever the update state says, since cleanup never reads that
  // state.
  if (const auto staging = staging_dir(install_dir); is_present(staging)) {
    log::info(log::kMain, "Removing staging directory...");
    if (auto removed = remove_tree(staging); !removed) return removed;
  }
  // The backup is removed only when asked for with --all.
  if (const auto backup = backup_dir(install_dir); remove_backup == RemoveBackup::Yes && is_present(backup)) {
    log::info(log::kMain, "Removing backup directory...");
    if (auto removed = remove_tree(backup); !removed) return removed;
  }
  log::info(log::kMain, "Cleanup complete.");
  return {};
}

}  // namespace

int run_cleanup(const CleanupCommand& command, const CommandContext& context) {
  const RemoveBackup remove_backup = command.all ? RemoveBackup::Yes : RemoveBackup::No;
  return exit_status(cleanup_installation(context.install_dir, remove_backup), context.cli);
}

}  // namespace bm
