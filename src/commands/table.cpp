// The rows of the command table, in the order help lists them, and the dispatch through it.
#include "commands/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "commands/handlers.hpp"
#include "json_strict.hpp"

namespace bm {
namespace {

// The row's test for its own record: command_spec asks each row in turn, so the first row whose
// record the variant holds is the one that runs.
template <class Record>
bool holds(const Command& command) {
  return std::holds_alternative<Record>(command);
}

// Binds each handler to its record at compile time. std::get cannot throw here, because
// run_command reaches this only through the row whose holds() matched the same record.
template <class Record, int (*Handler)(const Record&, const CommandContext&)>
int dispatch(const Command& command, const CommandContext& context) {
  return Handler(std::get<Record>(command), context);
}

// The maker for commands without arguments: the parsed arguments are ignored and a default record
// is built.
template <class Record>
Command make_plain(const ParsedArguments&) {
  return Record{};
}

// The name in each spec is also the key the make_ functions look up in ParsedArguments, so
// "--no-launch" here and in make_update must stay the same text.
constexpr ArgumentSpec kUpdateArguments[] = {
    {ArgumentKind::Flag, "--no-launch", "Don't launch client after update", "NO_LAUNCH"}};
constexpr ArgumentSpec kApplyArguments[] = {
    {ArgumentKind::Positional, "STAGING_DIR", "Path to staging directory", "STAGING_DIR"}};
constexpr ArgumentSpec kCleanupArguments[] = {
    {ArgumentKind::Flag, "--all", "Also remove backups from successful updates", "ALL"}};
constexpr ArgumentSpec kVerifyArguments[] = {
    {ArgumentKind::Flag, "--repair", "Reinstall the full package when anything differs", "REPAIR"}};
constexpr ArgumentSpec kInstallArguments[] = {
    {ArgumentKind::Positional, "PACKAGE", "Path to .tar.zst package", "PACKAGE"}};

// A flag that was not given reads as false, so `update` launches the client unless --no-launch is
// passed.
Command make_update(const ParsedArguments& arguments) {
  return UpdateCommand{arguments.flag("--no-launch")};
}
// A missing positional yields an empty path rather than an error (see ParsedArguments::path).
Command make_apply(const ParsedArguments& arguments) {
  return ApplyCommand{arguments.path("STAGING_DIR")};
}
Command make_cleanup(const ParsedArguments& arguments) {
  return CleanupCommand{arguments.flag("--all")};
}
Command make_verify(const ParsedArguments& arguments) {
  return VerifyCommand{arguments.flag("--repair")};
}
Command make_install(const ParsedArguments& arguments) {
  return InstallCommand{arguments.path("PACKAGE")};
}

// Short names only, to keep the rows below readable.
constexpr LockUse kNoLock = LockUse::None;
constexpr LockUse kWholeRun = LockUse::WholeRun;
constexpr StartupCount kCounted = StartupCount::Counted;

// Columns: name, help text, arguments, maker, matcher, runner, lock use, startup count. Rows with
// kWholeRun are locked by start_console_run before they run; InCommand rows take the lock
// themselves. Every alternative of Command needs a row here, or command_spec aborts.
const CommandSpec kCommands[] = {
    {"check", "Check for available updates (exit 0 if available, 1 if not)", {},
     make_plain<CheckCommand>, holds<CheckCommand>, dispatch<CheckCommand, run_check>, kNoLock, kCounted},
    {"update", "Download and apply available update, then launch client", kUpdateArguments,
     make_update, holds<UpdateCommand>, dispatch<UpdateCommand, run_update_command>, kWholeRun, kCounted},
    {"apply", "Apply already-downloaded update from staging directory", kApplyArguments,
     make_apply, holds<ApplyCommand>, dispatch<ApplyCommand, run_apply>, kWholeRun, kCounted},
    {"launch", "Just launch bmclient (used after successful update)", {},
     make_plain<LaunchCommand>, holds<LaunchCommand>, dispatch<LaunchCommand, run_launch>, kNoLock, kCounted},
    {"rollback", "Restore from backup (rollback last update)", {},
     make_plain<RollbackCommand>, holds<RollbackCommand>, dispatch<RollbackCommand, run_rollback>,
     kWholeRun, kCounted},
    {"status", "Print current update state as JSON", {},
     make_plain<StatusCommand>, holds<StatusCommand>, dispatch<StatusCommand, run_status>, kNoLock, kCounted},
    {"cleanup", "Remove old backups and staging files", kCleanupArguments,
     make_cleanup, holds<CleanupCommand>, dispatch<CleanupCommand, run_cleanup>, kWholeRun, kCounted},
    {"install", "First-time installation from a package", kInstallArguments,
     make_install, holds<InstallCommand>, dispatch<InstallCommand, run_install>, LockUse::InCommand, kCounted},
    // The running client's word that the update works: it is the one start that is not counted.
    {"confirm", "Mark a pending update as good (run by bmclient once it has started well)", {},
     make_plain<ConfirmCommand>, holds<ConfirmCommand>, dispatch<ConfirmCommand, run_confirm>,
     LockUse::InCommand, StartupCount::NotCounted},
    // Checking only reads; the repair takes the lock itself before it writes anything. A player
    // checking the files is no start of the client: counting it could roll back a good update.
    {"verify", "Check installed files against the installed version's file list (exit 0 if all match)",
     kVerifyArguments, make_verify, holds<VerifyCommand>, dispatch<VerifyCommand, run_verify>,
     LockUse::InCommand, StartupCount::NotCounted},
};

// The first link of the chain is the message and the rest are its causes. For example, a chain
// {"Failed to apply", "No space left"} gives message "Failed to apply" and causes ["No space
// left"].
json::Json error_document(const Error& error) {
  const auto& chain = error.chain();
  json::Json body = {{"message", chain.front()},
                     {"causes", std::vector<std::string>(chain.begin() + 1, chain.end())}};
  // Only errors that carry a space shortage get the disk_space member; the others have just
  // message and causes.
  if (const auto& shortage = error.space_shortage()) {
    body["disk_space"] = {{"directory", shortage->directory},
                          {"needed_bytes", shortage->needed_bytes},
                          {"free_bytes", shortage->free_bytes}};
  }
  return {{"error", body}};
}

}  // namespace

// A missing flag and a flag stored as false both read as false.
bool ParsedArguments::flag(std::string_view name) const {
  auto found = flags.find(name);
  return found != flags.end() && found->second;
}

// A missing positional gives an empty path; the handler receiving it must cope with that.
std::filesystem::path ParsedArguments::path(std::string_view name) const {
  auto found = positionals.find(name);
  return found == positionals.end() ? std::filesystem::path() : std::filesystem::path(found->second);
}

// A view over the static table, valid for the whole program.
std::span<const CommandSpec> command_table() { return kCommands; }

// A linear scan in table order; with ten rows the cost does not matter.
const CommandSpec& command_spec(const Command& command) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.holds(command)) return spec;
  }
  std::abort();  // every record has its row
}

int run_command(const Command& command, const CommandContext& context) {
  return command_spec(command).run(command, context);
}

// Success is 0. A failure writes one "Error: …" report to stderr and returns kExitFailure.
int exit_status(const Result<void>& result) {
  if (result) return 0;
  const std::string text = "Error: " + result.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return kExitFailure;
}

// With --json the error document goes to stdout, and the plain line still goes to stderr through
// the one-argument overload. A caller reading stdout gets JSON, and a person still sees the text.
int exit_status(const Result<void>& result, const Cli& cli) {
  if (!result && cli.json) {
    const std::string text = json::pretty(error_document(result.error())) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return exit_status(result);
}

// Does nothing when the context already holds the lock, for example from start_console_run or an
// earlier call. Otherwise it waits up to `wait` and keeps the lock in the context, so it is held
// for the rest of the run.
Result<void> hold_installation_lock(const CommandContext& context, std::chrono::milliseconds wait) {
  if (context.installation_lock) return {};
  auto lock = lock_installation_within(context.install_dir, wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  context.installation_lock.emplace(std::move(*lock));
  return {};
}

}  // namespace bm
