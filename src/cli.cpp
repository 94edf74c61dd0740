// The command-line table on CLI11. CLI11 reads the options' environment variables itself; a flag's
// variable must hold exactly "true" or "false", which is checked here because CLI11 would also
// take "1", "yes" and the like.
#include "cli.hpp"

#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_info.hpp"
#include "test_seams.hpp"
#include "utf8.hpp"

namespace bm {
namespace {

constexpr const char* kDescription =
    "Brindlemar game client updater\n\nWhen run without a subcommand, automatically updates and "
    "launches the game.";

// A flag not written on the command line takes its variable, which must be "true" or "false".
// CLI11 would also take "1", "yes" and the like, and would read the variables of subcommands
// that were not chosen, so the flags' variables are read here.
std::optional<std::string> apply_flag_variable(CLI::Option* option, const char* variable,
                                               bool& value) {
  const char* text = std::getenv(variable);
  if (text == nullptr || option->count() > 0) return std::nullopt;
  std::string_view view(text);
  if (view == "true" || view == "false") {
    value = view == "true";
    return std::nullopt;
  }
  return fmt::format("invalid value '{}' for environment variable {}: expected 'true' or 'false'",
                     view, variable);
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err) {
  CLI::App app{kDescription, "bm-updater"};
  app.set_version_flag("-V,--version", version_text());
  app.require_subcommand(0, 1);
  app.footer(
      "Flags may also be set through environment variables holding \"true\" or \"false\": QUIET, "
      "JSON, CLI, GUI, NO_LAUNCH (update) and ALL (cleanup).");

  Cli cli;
  std::string channel, install_dir;
  auto* channel_option =
      app.add_option("--channel", channel,
                     "Update channel: dev, int, gmt, ptr, prod Default is set at build time based "
                     "on which environment this updater was built for")
          ->envname("CHANNEL")
          ->type_name("<CHANNEL>");
  auto* dir_option = app.add_option("--install-dir", install_dir, "Override install directory")
                         ->envname("INSTALL_DIR")
                         ->type_name("<INSTALL_DIR>");
  auto* quiet_option = app.add_flag("-q,--quiet", cli.quiet, "Suppress progress output");
  auto* json_option = app.add_flag("--json", cli.json, "Output as JSON (for integration with bmclient)");
  auto* cli_option = app.add_flag("--cli", cli.cli, "Force CLI mode (no GUI even when double-clicked)");
  auto* gui_option = app.add_flag("--gui", cli.gui, "Force GUI mode (show progress window)");

  UpdateCommand update;
  ApplyCommand apply;
  CleanupCommand cleanup;
  InstallCommand install;
  std::string staging_dir, package;
  auto* check_app = app.add_subcommand("check", "Check for available updates (exit 0 if available, 1 if not)");
  auto* update_app = app.add_subcommand("update", "Download and apply available update, then launch client");
  auto* no_launch_option = update_app->add_flag("--no-launch", update.no_launch, "Don't launch client after update");
  auto* apply_app = app.add_subcommand("apply", "Apply already-downloaded update from staging directory");
  apply_app->add_option("STAGING_DIR", staging_dir, "Path to staging directory")->required()->envname("STAGING_DIR");
  auto* launch_app = app.add_subcommand("launch", "Just launch bmclient (used after successful update)");
  auto* rollback_app = app.add_subcommand("rollback", "Restore from backup (rollback last update)");
  auto* status_app = app.add_subcommand("status", "Print current update state as JSON");
  auto* cleanup_app = app.add_subcommand("cleanup", "Remove old backups and staging files");
  auto* all_option = cleanup_app->add_flag("--all", cleanup.all, "Also remove backups from successful updates");
  auto* install_app = app.add_subcommand("install", "First-time installation from a package");
  install_app->add_option("PACKAGE", package, "Path to .tar.zst package")->required()->envname("PACKAGE");

  std::ostringstream out_stream, err_stream;
  auto usage_error = [&](const std::string& message) {
    err = fmt::format("{}\nRun with --help for more information.\n", message);
    return ParseResult{std::nullopt, 2};
  };

  // CLI11 wants the arguments without the program name, in reverse order.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out_stream, err_stream);
    out = out_stream.str();
    err = err_stream.str();
    return ParseResult{std::nullopt, code == 0 ? 0 : 2};
  }

  struct FlagVariable {
    CLI::Option* option;
    const char* variable;
    bool& value;
    bool active;
  };
  FlagVariable flags[] = {
      {quiet_option, "QUIET", cli.quiet, true},
      {json_option, "JSON", cli.json, true},
      {cli_option, "CLI", cli.cli, true},
      {gui_option, "GUI", cli.gui, true},
      {no_launch_option, "NO_LAUNCH", update.no_launch, update_app->parsed()},
      {all_option, "ALL", cleanup.all, cleanup_app->parsed()},
  };
  for (auto& flag : flags) {
    if (!flag.active) continue;
    if (auto problem = apply_flag_variable(flag.option, flag.variable, flag.value)) {
      return usage_error(*problem);
    }
  }

  if (channel_option->count() > 0) cli.channel = channel;
  if (dir_option->count() > 0) cli.install_dir = std::filesystem::path(install_dir);
  if (check_app->parsed()) cli.command = CheckCommand{};
  if (update_app->parsed()) cli.command = update;
  if (apply_app->parsed()) cli.command = ApplyCommand{staging_dir};
  if (launch_app->parsed()) cli.command = LaunchCommand{};
  if (rollback_app->parsed()) cli.command = RollbackCommand{};
  if (status_app->parsed()) cli.command = StatusCommand{};
  if (cleanup_app->parsed()) cli.command = cleanup;
  if (install_app->parsed()) cli.command = InstallCommand{package};
  return ParseResult{cli, 0};
}

std::string resolve_channel(const Cli& cli) {
  return cli.channel ? *cli.channel : std::string(build::kDefaultChannel);
}

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::is_valid(home)) return "/tmp";
  return home;
}

std::filesystem::path resolve_install_dir(const Cli& cli, const std::string& channel) {
  if (cli.install_dir) return *cli.install_dir;
  return home_dir() / ".local" / "share" / "brindlemar" / channel;
}

Mode decide_mode(const Cli& cli, bool stdout_is_terminal) {
  if (cli.command || cli.cli) return Mode::Console;
  if (cli.gui) return Mode::Window;
  if (!stdout_is_terminal) return Mode::Window;
  return Mode::Console;
}

std::string window_title(const std::string& channel, std::string_view build_id,
                         std::string_view build_number) {
  if (channel == "prod") return fmt::format("Brindlemar Updater - v{}", build_id);
  std::string upper = channel;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return fmt::format("Brindlemar Updater - {}/{}#{}", upper, build_id, build_number);
}

}  // namespace bm
