// The command table: one row per subcommand (name, help, arguments with their environment
// variables, the record it builds and its handler), read by the command-line parser to declare the
// subcommands and by the entry point to dispatch. A new command is one row here and one file in
// src/commands/ with its handler.
//
//   CommandContext context{cli, channel, install_dir, state, state_file, installation_lock};
//   return run_command(*cli.command, context);
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <optional>

#include "cli.hpp"
#include "error.hpp"
#include "platform/install_lock.hpp"
#include "state/update_state.hpp"

namespace bm {

// What the entry point resolved and loaded before the command runs.
struct CommandContext {
  const Cli& cli;
  const std::string& channel;
  const std::filesystem::path& install_dir;
  UpdateState& state;
  const std::filesystem::path& state_file;
  // The installation lock when the entry point took it; a command that locks by itself keeps it here.
  std::optional<InstallLock>& installation_lock;
};

// When a command holds the installation lock (one updater per installation).
enum class LockUse {
  None,       // reads only: status, check, launch
  WholeRun,   // taken by the entry point before the state is loaded, held until the process ends
  InCommand,  // taken by the command itself, after checks that must come before the directory exists
};

// Whether a start of this command counts towards the crash-loop rollback while an update is pending.
enum class StartupCount { Counted, NotCounted };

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
  LockUse lock_use;
  StartupCount startup_count;
};

std::span<const CommandSpec> command_table();

// The row that builds `command`.
const CommandSpec& command_spec(const Command& command);

// Runs the row that built `command`; the result is the exit status.
int run_command(const Command& command, const CommandContext& context);

inline constexpr int kExitFailure = 1;

// 0 on success; otherwise writes "Error: ..." with the chain of causes to standard error and
// gives 1.
int exit_status(const Result<void>& result);

// The same; with --json a failure is also written to standard output as a JSON document:
// {"error": {"message": ..., "causes": [...]}} and, for a disk-space refusal, "disk_space":
// {"directory": ..., "needed_bytes": ..., "free_bytes": ...} with the exact byte counts.
int exit_status(const Result<void>& result, const Cli& cli);

// Takes the installation lock for a `LockUse::InCommand` command unless the entry point already
// holds it (it does when it counted this start against a pending update).
// While another process holds it, tries again for up to `wait` (none by default: fail at once).
[[nodiscard]] Result<void> hold_installation_lock(const CommandContext& context,
                                                  std::chrono::milliseconds wait = {});

}  // namespace bm
