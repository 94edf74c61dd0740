// The command line: the `Cli` record, its parser (options may come from environment variables;
// the subcommands come from the command table, commands/command.hpp), and the resolution of the
// channel, the installation directory and the mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bm {

// One record per subcommand; the command table builds them and dispatches on them.
struct CheckCommand {};
struct UpdateCommand { bool no_launch = false; };
struct ApplyCommand { std::filesystem::path staging_dir; };
struct LaunchCommand {};
struct RollbackCommand {};
struct StatusCommand {};
struct CleanupCommand { bool all = false; };
struct InstallCommand { std::filesystem::path package; };
struct ConfirmCommand {};
struct VerifyCommand { bool repair = false; };

using Command = std::variant<CheckCommand, UpdateCommand, ApplyCommand, LaunchCommand,
                             RollbackCommand, StatusCommand, CleanupCommand, InstallCommand,
                             ConfirmCommand, VerifyCommand>;

struct Cli {
  std::optional<std::string> channel;
  std::optional<std::filesystem::path> install_dir;
  bool quiet = false;
  bool json = false;
  bool cli = false;
  bool gui = false;
  std::optional<Command> command;
};

// Either the parsed record, or the exit status after help, version or a usage error was printed.
struct ParseResult {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// `args` holds the program name first. Help and version go to `out`; a usage error goes to `err`
// as the parser's message, the usage line of the command concerned and a pointer to --help.
ParseResult parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err);

std::string resolve_channel(const Cli& cli);
// The --install-dir value unchanged, or $HOME (or /tmp)/.local/share/brindlemar/<channel>.
std::filesystem::path resolve_install_dir(const Cli& cli, const std::string& channel);

enum class Mode { Console, Window };
Mode decide_mode(const Cli& cli, bool stdout_is_terminal);

}  // namespace bm
