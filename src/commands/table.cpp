// The rows of the command table, in the order help lists them, and the dispatch through it.
#include "commands/command.hpp"

#include <cstdio>
#include <variant>

#include "commands/handlers.hpp"

namespace bm {
namespace {

template <class Record>
bool holds(const Command& command) {
  return std::holds_alternative<Record>(command);
}

template <class Record, int (*Handler)(const Record&, const CommandContext&)>
int dispatch(const Command& command, const CommandContext& context) {
  return Handler(std::get<Record>(command), context);
}

template <class Record>
Command make_plain(const ParsedArguments&) {
  return Record{};
}

constexpr ArgumentSpec kUpdateArguments[] = {
    {ArgumentKind::Flag, "--no-launch", "Don't launch client after update", "NO_LAUNCH"}};
constexpr ArgumentSpec kApplyArguments[] = {
    {ArgumentKind::Positional, "STAGING_DIR", "Path to staging directory", "STAGING_DIR"}};
constexpr ArgumentSpec kCleanupArguments[] = {
    {ArgumentKind::Flag, "--all", "Also remove backups from successful updates", "ALL"}};
constexpr ArgumentSpec kInstallArguments[] = {
    {ArgumentKind::Positional, "PACKAGE", "Path to .tar.zst package", "PACKAGE"}};

Command make_update(const ParsedArguments& arguments) {
  return UpdateCommand{arguments.flag("--no-launch")};
}
Command make_apply(const ParsedArguments& arguments) {
  return ApplyCommand{arguments.path("STAGING_DIR")};
}
Command make_cleanup(const ParsedArguments& arguments) {
  return CleanupCommand{arguments.flag("--all")};
}
Command make_install(const ParsedArguments& arguments) {
  return InstallCommand{arguments.path("PACKAGE")};
}

const CommandSpec kCommands[] = {
    {"check", "Check for available updates (exit 0 if available, 1 if not)", {},
     make_plain<CheckCommand>, holds<CheckCommand>, dispatch<CheckCommand, run_check>},
    {"update", "Download and apply available update, then launch client", kUpdateArguments,
     make_update, holds<UpdateCommand>, dispatch<UpdateCommand, run_update_command>},
    {"apply", "Apply already-downloaded update from staging directory", kApplyArguments,
     make_apply, holds<ApplyCommand>, dispatch<ApplyCommand, run_apply>},
    {"launch", "Just launch bmclient (used after successful update)", {},
     make_plain<LaunchCommand>, holds<LaunchCommand>, dispatch<LaunchCommand, run_launch>},
    {"rollback", "Restore from backup (rollback last update)", {},
     make_plain<RollbackCommand>, holds<RollbackCommand>, dispatch<RollbackCommand, run_rollback>},
    {"status", "Print current update state as JSON", {},
     make_plain<StatusCommand>, holds<StatusCommand>, dispatch<StatusCommand, run_status>},
    {"cleanup", "Remove old backups and staging files", kCleanupArguments,
     make_cleanup, holds<CleanupCommand>, dispatch<CleanupCommand, run_cleanup>},
    {"install", "First-time installation from a package", kInstallArguments,
     make_install, holds<InstallCommand>, dispatch<InstallCommand, run_install>},
};

}  // namespace

bool ParsedArguments::flag(std::string_view name) const {
  auto found = flags.find(name);
  return found != flags.end() && found->second;
}

std::filesystem::path ParsedArguments::path(std::string_view name) const {
  auto found = positionals.find(name);
  return found == positionals.end() ? std::filesystem::path() : std::filesystem::path(found->second);
}

std::span<const CommandSpec> command_table() { return kCommands; }

int run_command(const Command& command, const CommandContext& context) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.holds(command)) return spec.run(command, context);
  }
  return kExitFailure;  // every record has its row; unreachable
}

int exit_status(const Result<void>& result) {
  if (result) return 0;
  const std::string text = "Error: " + result.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return kExitFailure;
}

}  // namespace bm
