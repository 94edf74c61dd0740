// The start of a console run, before the command: the installation lock for the commands that
// write the installation, the update state loaded under it, and the crash-loop check. A start that
// counts against a pending update writes the state, so it holds the lock for that moment too; a
// reading command (status, check, launch) lets it go again before it runs.
//
//   std::optional<InstallLock> lock;
//   UpdateState state;
//   auto started = start_console_run(command_spec(command), install_dir, state_file, state, lock);
#pragma once

#include <filesystem>
#include <optional>

#include "commands/command.hpp"
#include "error.hpp"
#include "platform/install_lock.hpp"
#include "state/update_state.hpp"

namespace bm {

enum class StartupOutcome {
  RunCommand,  // go on with the command
  RolledBack,  // a crash loop was found and the previous version restored: the command is not run
};

// Fills `state` (a state file that cannot be read counts as the default state) and `lock`. Fails
// when a whole-run command finds the installation locked ("Another bm-updater is updating {dir}"),
// when a counted start cannot be saved, or when the crash-loop rollback fails.
[[nodiscard]] Result<StartupOutcome> start_console_run(const CommandSpec& spec,
                                                       const std::filesystem::path& install_dir,
                                                       const std::filesystem::path& state_file,
                                                       UpdateState& state,
                                                       std::optional<InstallLock>& lock);

// The state of `state_file`, or the default state when it cannot be read.
UpdateState load_state_or_default(const std::filesystem::path& state_file);

}  // namespace bm
