// The command-line parser on CLI11: the top-level options, and one subcommand per row of the
// command table. CLI11 reads the options' environment variables itself; a flag's variable must hold
// exactly "true" or "false", and a flag takes no value on the command line ("--quiet=0" would read
// as "not quiet" while QUIET=0 is refused), both checked here because CLI11 allows more.
#include "cli.hpp"

#include <cstdlib>
#include <list>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_info.hpp"
#include "commands/command.hpp"
#include "platform/linux.hpp"
#include "test_seams.hpp"

namespace bm {
namespace {

constexpr const char* kDescription =
    "Brindlemar game client updater\n\nWhen run without a subcommand, automatically updates and "
    "launches the game.";
constexpr const char* kFooter =
    "Flags may also be set through environment variables holding \"true\" or \"false\": QUIET, "
    "JSON, CLI, GUI, NO_LAUNCH (update), ALL (cleanup) and REPAIR (verify).";

struct GlobalFlag {
  const char* names;
  const char* help;
  const char* variable;
  bool Cli::*field;
};
constexpr GlobalFlag kGlobalFlags[] = {
    {"-q,--quiet", "Suppress progress output", "QUIET", &Cli::quiet},
    {"--json", "Output as JSON (for integration with bmclient)", "JSON", &Cli::json},
    {"--cli", "Force CLI mode (no GUI even when double-clicked)", "CLI", &Cli::cli},
    {"--gui", "Force GUI mode (show progress window)", "GUI", &Cli::gui},
};

// A flag as declared, with where its value lands and the command it belongs to.
struct DeclaredFlag {
  CLI::Option* option;
  std::string variable;
  bool* value;
  const CLI::App* owner;
};

// A subcommand as declared from its table row; the parsed values land in `arguments`.
struct DeclaredCommand {
  const CommandSpec* spec;
  CLI::App* app;
  ParsedArguments arguments;
};

// Everything the parser fills; its addresses stay put while CLI11 writes into them.
struct Declarations {
  Cli cli;
  std::string channel, install_dir;
  CLI::Option* channel_option = nullptr;
  CLI::Option* install_dir_option = nullptr;
  std::list<DeclaredFlag> flags;
  std::list<DeclaredCommand> commands;
};

void declare_global_options(CLI::App& app, Declarations& declared) {
  declared.channel_option =
      app.add_option("--channel", declared.channel,
                     "Update channel: dev, int, gmt, ptr, prod Default is set at build time based "
                     "on which environment this updater was built for")
          ->envname("CHANNEL")
          ->type_name("<CHANNEL>");
  declared.install_dir_option = app.add_option("--install-dir", declared.install_dir, "Override install directory")
                                    ->envname("INSTALL_DIR")
                                    ->type_name("<INSTALL_DIR>");
  for (const GlobalFlag& flag : kGlobalFlags) {
    bool* value = &(declared.cli.*flag.field);
    declared.flags.push_back({app.add_flag(flag.names, *value, flag.help), flag.variable, value, &app});
  }
}

void declare_argument(DeclaredCommand& command, const ArgumentSpec& argument, Declarations& declared) {
  const std::string name(argument.name);
  if (argument.kind == ArgumentKind::Positional) {
    command.app->add_option(name, command.arguments.positionals[name], std::string(argument.help))
        ->required()
        ->envname(std::string(argument.variable));
    return;
  }
  bool* value = &command.arguments.flags[name];
  auto* option = command.app->add_flag(name, *value, std::string(argument.help));
  declared.flags.push_back({option, std::string(argument.variable), value, command.app});
}

void declare_commands(CLI::App& app, Declarations& declared) {
  for (const CommandSpec& spec : command_table()) {
    auto* sub = app.add_subcommand(std::string(spec.name), std::string(spec.help));
    DeclaredCommand& command = declared.commands.emplace_back(DeclaredCommand{&spec, sub, {}});
    for (const ArgumentSpec& argument : spec.arguments) declare_argument(command, argument, declared);
  }
}

// The subcommand the arguments chose (or were being read for), else the top level.
const CLI::App& command_concerned(const CLI::App& app) {
  auto chosen = app.get_subcommands();
  return chosen.empty() ? app : *chosen.back();
}

std::string usage_line(const CLI::App& app) {
  const std::string name =
      app.get_parent() == nullptr ? app.get_name() : fmt::format("bm-updater {}", app.get_name());
  return CLI::Formatter().make_usage(&app, name);
}

ParseResult usage_error(const std::string& message, const CLI::App& concerned, std::string& err) {
  err = fmt::format("{}\n{}Run with --help for more information.\n", message, usage_line(concerned));
  return ParseResult{std::nullopt, 2};
}

// "--quiet=0": CLI11 takes the text after "=" as the flag's value; a flag has none.
std::optional<std::string> flag_given_a_value(const std::vector<std::string>& arguments,
                                              const DeclaredFlag& flag) {
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    auto equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string::npos &&
        flag.option->check_lname(argument.substr(2, equals - 2))) {
      return fmt::format("The flag {} takes no value: {}", argument.substr(0, equals), argument);
    }
  }
  return std::nullopt;
}

// A flag not written on the command line takes its variable, which must be "true" or "false".
// CLI11 would also take "1", "yes" and the like, and would read the variables of subcommands
// that were not chosen, so the flags' variables are read here.
std::optional<std::string> apply_flag_variable(const DeclaredFlag& flag) {
  const char* text = std::getenv(flag.variable.c_str());
  if (text == nullptr || flag.option->count() > 0) return std::nullopt;
  std::string_view view(text);
  if (view == "true" || view == "false") {
    *flag.value = view == "true";
    return std::nullopt;
  }
  return fmt::format("invalid value '{}' for environment variable {}: expected 'true' or 'false'",
                     view, flag.variable);
}

bool in_use(const DeclaredFlag& flag) { return flag.owner->get_parent() == nullptr || flag.owner->parsed(); }

std::optional<ParseResult> check_flags(const std::vector<std::string>& arguments,
                                       const Declarations& declared, std::string& err) {
  for (const DeclaredFlag& flag : declared.flags) {
    if (!in_use(flag)) continue;
    if (auto problem = flag_given_a_value(arguments, flag)) return usage_error(*problem, *flag.owner, err);
  }
  for (const DeclaredFlag& flag : declared.flags) {
    if (!in_use(flag)) continue;
    if (auto problem = apply_flag_variable(flag)) return usage_error(*problem, *flag.owner, err);
  }
  return std::nullopt;
}

Cli resolved_record(Declarations& declared) {
  Cli cli = declared.cli;
  if (declared.channel_option->count() > 0) cli.channel = declared.channel;
  if (declared.install_dir_option->count() > 0) cli.install_dir = std::filesystem::path(declared.install_dir);
  for (const DeclaredCommand& command : declared.commands) {
    if (command.app->parsed()) cli.command = command.spec->make(command.arguments);
  }
  return cli;
}

ParseResult parse_error(CLI::App& app, const CLI::ParseError& error, std::string& out, std::string& err) {
  if (error.get_exit_code() != 0) return usage_error(error.what(), command_concerned(app), err);
  std::ostringstream out_stream, err_stream;
  app.exit(error, out_stream, err_stream);
  out = out_stream.str();
  err = err_stream.str();
  return ParseResult{std::nullopt, 0};
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err) {
  CLI::App app{kDescription, "bm-updater"};
  app.set_version_flag("-V,--version", version_text());
  app.require_subcommand(0, 1);
  app.footer(kFooter);
  Declarations declared;
  declare_global_options(app, declared);
  declare_commands(app, declared);

  // CLI11 wants the arguments without the program name, in reverse order.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return parse_error(app, error, out, err);
  }
  if (auto refused = check_flags(rest, declared, err)) return *refused;
  return ParseResult{resolved_record(declared), 0};
}

std::string resolve_channel(const Cli& cli) {
  return cli.channel ? *cli.channel : std::string(build::kDefaultChannel);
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

}  // namespace bm
