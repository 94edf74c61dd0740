// `apply`: a staging directory with an already-downloaded package becomes the installed version.
#include "commands/handlers.hpp"
#include "update/apply.hpp"

namespace bm {

int run_apply(const ApplyCommand& command, const CommandContext& context) {
  return exit_status(
      apply_update(command.staging_dir, context.install_dir, context.state, context.state_file, {},
                   backup_choice_for_apply(context.install_dir, context.state)),
      context.cli);
}

}  // namespace bm
