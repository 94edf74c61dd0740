// The console run's start-up work in its fixed order: lock, load, count, and roll back on a crash
// loop.
#include "commands/startup.hpp"

#include "logging.hpp"
#include "platform/linux.hpp"
#include "update/rollback.hpp"

namespace bm {
namespace {

enum class Counting { Locked, Skipped };

// A reading command counts its start under the lock too. When another updater holds it, that
// updater is rewriting the state: this start is left uncounted rather than racing its saves.
Result<Counting> lock_for_counting(const std::filesystem::path& install_dir,
                                   std::optional<InstallLock>& lock) {
  if (lock) return Counting::Locked;
  auto taken = try_lock_installation(install_dir);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) {
    lock = std::move(*taken);
    return Counting::Locked;
  }
  log::info(log::kMain, "Another bm-updater is updating {}: this start is not counted", install_dir.string());
  return Counting::Skipped;
}

Result<StartupOutcome> roll_back(const std::filesystem::path& install_dir, UpdateState& state,
                                 const std::filesystem::path& state_file) {
  log::warn(log::kMain, "Crash loop detected! Rolling back to previous version...");
  if (auto rolled_back = rollback_update(install_dir, state, state_file); !rolled_back) {
    return std::unexpected(std::move(rolled_back.error()));
  }
  return StartupOutcome::RolledBack;
}

}  // namespace

UpdateState load_state_or_default(const std::filesystem::path& state_file) {
  // A broken state file must not stop the player: it silently counts as the default state.
  if (auto loaded = load_state(state_file)) return *loaded;
  return UpdateState{};
}

Result<StartupOutcome> start_console_run(const CommandSpec& spec, const std::filesystem::path& install_dir,
                                         const std::filesystem::path& state_file, UpdateState& state,
                                         std::optional<InstallLock>& lock) {
  if (spec.lock_use == LockUse::WholeRun) {
    auto taken = lock_installation(install_dir);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }
  state = load_state_or_default(state_file);
  if (spec.startup_count == StartupCount::NotCounted || state.status != UpdateStatus::Pending) {
    return StartupOutcome::RunCommand;
  }
  auto counting = lock_for_counting(install_dir, lock);
  if (!counting) return std::unexpected(std::move(counting.error()));
  if (*counting == Counting::Skipped) return StartupOutcome::RunCommand;
  state = load_state_or_default(state_file);  // as it is now that no one else can change it
  auto crash_loop = check_crash_loop(state, state_file);
  if (!crash_loop) return std::unexpected(std::move(crash_loop.error()));
  if (*crash_loop == CrashLoop::Detected) return roll_back(install_dir, state, state_file);
  if (spec.lock_use == LockUse::None) lock.reset();
  return StartupOutcome::RunCommand;
}

}  // namespace bm
