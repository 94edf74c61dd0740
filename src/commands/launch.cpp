// `launch`: starts the game client of the installation and returns without waiting for it.
#include "commands/handlers.hpp"
#include "platform/linux.hpp"

namespace bm {

int run_launch(const LaunchCommand&, const CommandContext& context) {
  return exit_status(launch_client(context.install_dir), context.cli);
}

}  // namespace bm
