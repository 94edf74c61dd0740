// `rollback`: puts the installation back from its backup and records it in the update state.
#include "commands/handlers.hpp"
#include "update/rollback.hpp"

namespace bm {

int run_rollback(const RollbackCommand&, const CommandContext& context) {
  return exit_status(rollback_update(context.install_dir, context.state, context.state_file), context.cli);
}

}  // namespace bm
