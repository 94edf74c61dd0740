// The command table: one row per subcommand (name, help, arguments with their environment
// variables, the record it builds and its handler), read by the command-line parser to declare the
// subcommands and by the entry point to dispatch. A new command is one row here and one file in
// src/commands/ with its handler.
//
//   CommandContext context{cli, channel, install_dir, state, state_file};
//   return run_command(*cli.command, context);
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

// What the entry point resolved and loaded before the command runs.
struct CommandContext {
  const Cli& cli;
  const std::string& channel;
  const std::filesystem::path& install_dir;
  UpdateState& state;
  const std::filesystem::path& state_file;
};

enum class ArgumentKind {
  Flag,        // "--name", no value; its variable holds "true" or "false"
  Positional,  // a required path; its variable stands in when it is not written
};

struct ArgumentSpec {
  ArgumentKind kind;
  std::string_view name;  // "--no-launch", "STAGING_DIR"
  std::string_view help;
  std::string_view variable;
};

// The values the parser found for a command's arguments, by argument name.
struct ParsedArguments {
  std::map<std::string, std::string, std::less<>> positionals;
  std::map<std::string, bool, std::less<>> flags;

  [[nodiscard]] bool flag(std::string_view name) const;
  [[nodiscard]] std::filesystem::path path(std::string_view name) const;
};

struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::span<const ArgumentSpec> arguments;
  Command (*make)(const ParsedArguments& arguments);
  bool (*holds)(const Command& command);
  int (*run)(const Command& command, const CommandContext& context);
};

std::span<const CommandSpec> command_table();

// Runs the row that built `command`; the result is the exit status.
int run_command(const Command& command, const CommandContext& context);

inline constexpr int kExitFailure = 1;

// 0 on success; otherwise writes "Error: ..." with the chain of causes to standard error and
// gives 1.
int exit_status(const Result<void>& result);

}  // namespace bm
