// `update`, and a console run without a subcommand: the update flow, then the client unless
// `--no-launch` is given.
#include "commands/handlers.hpp"
#include "update/flow.hpp"

namespace bm {

int run_update_command(const UpdateCommand& command, const CommandContext& context) {
  return exit_status(run_update(context.channel, context.install_dir, context.state,
                                context.state_file, command.no_launch ? Launch::No : Launch::Yes,
                                context.cli.json ? Output::Json : Output::Human), context.cli);
}

}  // namespace bm
