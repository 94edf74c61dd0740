// Entry point: parse the command line, resolve channel and installation directory, choose console
// or window mode, run the start-up work and dispatch the command through the command table. The
// command's result becomes the exit status: 0 success, 1 failure (and `check` without an update),
// 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "build_info.hpp"
#include "cli.hpp"
#include "commands/command.hpp"
#include "commands/startup.hpp"
#include "error.hpp"
#include "gui/title.hpp"
#include "gui/window.hpp"
#include "logging.hpp"
#include "platform/linux.hpp"
#include "signature.hpp"
#include "state/layout.hpp"
#include "state/update_state.hpp"
#include "test_seams.hpp"

namespace {

using namespace bm;

void print_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void log_console_header(const std::string& channel, const std::filesystem::path& install_dir) {
  log::info(log::kMain, "bm-updater v{}{} ({}) - tool: {}, channel: {} (default: {}), install_dir: {}",
            build::kBuildId, test_seams_note(), build::kToolDisplayName, build::kToolId, channel,
            build::kDefaultChannel, install_dir.string());
  log::info(log::kMain, "Build: {}#{}", build::kBuildId, build::kBuildNumber);
  log::info(log::kMain, "Signing keys: {}", key_summary());
}

int run_console(const Cli& cli, const std::string& channel, const std::filesystem::path& install_dir) {
  log::init_console_logging(cli.quiet);
  log_console_header(channel, install_dir);
  const std::filesystem::path state_file = state_path(install_dir);
  // Without a subcommand the console updates and then launches the client.
  const Command command = cli.command.value_or(UpdateCommand{});
  std::optional<InstallLock> lock;  // released when the process ends
  UpdateState state;
  auto started = start_console_run(command_spec(command), install_dir, state_file, state, lock);
  if (!started) return exit_status(std::unexpected(started.error()), cli);
  if (*started == StartupOutcome::RolledBack) return 0;
  CommandContext context{cli, channel, install_dir, state, state_file, lock};
  return run_command(command, context);
}

int run_window(const std::string& channel, const std::filesystem::path& install_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(install_dir, ignored);
  log::init_file_logging(install_dir);
  log::info(log::kMain, "GUI mode starting: tool={}, channel={}, install_dir={}", build::kToolId,
            channel, install_dir.string());
  log::info(log::kMain, "Build: {}#{}", build::kBuildId, build::kBuildNumber);
  auto result = gui::run_progress_window(gui::window_title(channel), channel, install_dir);
  if (!result) return exit_status(fail("GUI error: {}", result.error().joined()));
  // The worker thread may be in the middle of a download or an extraction: end the process now,
  // without running static destructors and library cleanups under its feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string out, err;
  ParseResult parsed = parse_command_line(args, out, err);
  print_to(stdout, out);
  print_to(stderr, err);
  if (!parsed.cli) return parsed.exit_status;

  const Cli& cli = *parsed.cli;
  std::string channel = resolve_channel(cli);
  std::filesystem::path install_dir = resolve_install_dir(cli, channel);
  if (decide_mode(cli, ::isatty(STDOUT_FILENO) == 1) == Mode::Window) {
    return run_window(channel, install_dir);
  }
  return run_console(cli, channel, install_dir);
}
