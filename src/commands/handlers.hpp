// The handlers of the command table, one file each in src/commands/, and what they build from
// their parsed arguments. Each handler returns the process's exit status.
#pragma once

#include "commands/command.hpp"
#include "update/flow.hpp"

namespace bm {

int run_check(const CheckCommand& command, const CommandContext& context);
int run_update_command(const UpdateCommand& command, const CommandContext& context);
int run_apply(const ApplyCommand& command, const CommandContext& context);
int run_launch(const LaunchCommand& command, const CommandContext& context);
int run_rollback(const RollbackCommand& command, const CommandContext& context);
int run_status(const StatusCommand& command, const CommandContext& context);
int run_cleanup(const CleanupCommand& command, const CommandContext& context);
int run_install(const InstallCommand& command, const CommandContext& context);
int run_confirm(const ConfirmCommand& command, const CommandContext& context);
int run_verify(const VerifyCommand& command, const CommandContext& context);

// The update state as `status` prints it: JSON (keys sorted) or the plain listing.
void print_status(const UpdateState& state, Output output);

}  // namespace bm
