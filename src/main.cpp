// Entry point: parse the command line, resolve channel and installation directory, choose console
// or window mode, and hand the command to the module that carries it out. The command's result
// becomes the exit status: 0 success, 1 failure (and `check` without an update), 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <unistd.h>

#include "build_info.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "gui/window.hpp"
#include "logging.hpp"
#include "platform/linux.hpp"
#include "reports.hpp"
#include "signature.hpp"
#include "state/layout.hpp"
#include "state/update_state.hpp"
#include "test_seams.hpp"
#include "update/apply.hpp"
#include "update/flow.hpp"
#include "update/install.hpp"
#include "update/rollback.hpp"

namespace {

using namespace bm;

constexpr int kExitFailure = 1;

void print_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report(const Result<void>& result) {
  if (result) return 0;
  print_to(stderr, "Error: " + result.error().report() + "\n");
  return kExitFailure;
}

struct Run {
  const Cli& cli;
  const std::string& channel;
  const std::filesystem::path& install_dir;
  UpdateState& state;
  std::filesystem::path state_file;
};

// Each command of the table, with what it receives from the entry point.
struct Dispatch {
  Run& run;
  int operator()(const CheckCommand&) const {
    auto outcome = check(run.channel, run.install_dir, run.cli.json);
    if (!outcome) return report(std::unexpected(outcome.error()));
    return *outcome == CheckOutcome::UpdateAvailable ? 0 : kExitFailure;
  }
  int operator()(const UpdateCommand& command) const {
    return update(command.no_launch ? Launch::No : Launch::Yes);
  }
  int operator()(const ApplyCommand& command) const {
    return report(apply_update(command.staging_dir, run.install_dir, run.state, run.state_file));
  }
  int operator()(const LaunchCommand&) const { return report(launch_client(run.install_dir)); }
  int operator()(const RollbackCommand&) const {
    return report(rollback_update(run.install_dir, run.state, run.state_file));
  }
  int operator()(const StatusCommand&) const { return report(status(run.state, run.cli.json)); }
  int operator()(const CleanupCommand& command) const {
    return report(cleanup_installation(run.install_dir,
                                       command.all ? RemoveBackup::Yes : RemoveBackup::No));
  }
  int operator()(const InstallCommand& command) const {
    return report(install(command.package, run.install_dir));
  }
  int update(Launch launch) const {
    return report(run_update(run.channel, run.install_dir, run.state, run.state_file, launch,
                             run.cli.json ? Output::Json : Output::Human));
  }
};

int run_console(const Cli& cli, const std::string& channel, const std::filesystem::path& install_dir) {
  log::init_console_logging(cli.quiet);
  log::info(log::kMain, "bm-updater v{}{} ({}) - tool: {}, channel: {} (default: {}), install_dir: {}",
            build::kBuildId, test_seams_note(), build::kToolDisplayName, build::kToolId, channel,
            build::kDefaultChannel, install_dir.string());
  log::info(log::kMain, "Build: {}#{}", build::kBuildId, build::kBuildNumber);
  log::info(log::kMain, "Signing keys: {}", key_summary());

  // A broken state file must not stop the player: it silently counts as the default state.
  UpdateState state;
  Run run{cli, channel, install_dir, state, state_path(install_dir)};
  if (auto loaded = load_state(run.state_file)) state = *loaded;

  auto crash_loop = check_crash_loop(run.state, run.state_file);
  if (!crash_loop) return report(std::unexpected(crash_loop.error()));
  if (*crash_loop == CrashLoop::Detected) {
    log::warn(log::kMain, "Crash loop detected! Rolling back to previous version...");
    return report(rollback_update(install_dir, run.state, run.state_file));
  }

  Dispatch dispatch{run};
  if (!cli.command) return dispatch.update(Launch::Yes);
  return std::visit(dispatch, *cli.command);
}

int run_window(const std::string& channel, const std::filesystem::path& install_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(install_dir, ignored);
  log::init_file_logging(install_dir);
  log::info(log::kMain, "GUI mode starting: tool={}, channel={}, install_dir={}", build::kToolId,
            channel, install_dir.string());
  log::info(log::kMain, "Build: {}#{}", build::kBuildId, build::kBuildNumber);
  auto result = gui::run_progress_window(window_title(channel), channel, install_dir);
  if (!result) return report(fail("GUI error: {}", result.error().joined()));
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
