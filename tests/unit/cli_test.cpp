/*
 * Checks the command-line parser and the mode decision. The parse helper puts a program name in
 * front of the given arguments, calls parse_command_line with two text outputs and returns its
 * ParseResult, handing back the error text only when asked for it. The tests look at the parsed
 * Cli fields, the alternative held by the command variant, the exit status and the exact error
 * text. The mode test builds Cli values by hand and calls decide_mode without parsing anything.
 */
#include "cli.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bm {
namespace {

// parse_command_line reads the vector as a full argv, so element 0 must be the program name; the
// standard output text is dropped.
ParseResult parse(std::vector<std::string> args, std::string* error_text = nullptr) {
  args.insert(args.begin(), "bm-updater");
  std::string out, err;
  ParseResult result = parse_command_line(args, out, err);
  if (error_text != nullptr) *error_text = err;
  return result;
}

TEST(CliTest, SubcommandsAndTheirArguments) {
  // Global options come before the subcommand and the subcommand's own flag comes after it; "-q"
  // has to set quiet for the next check to pass.
  auto cli = parse({"--channel", "int", "--json", "-q", "update", "--no-launch"}).cli;
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->channel, "int");
  EXPECT_TRUE(cli->json && cli->quiet && !cli->cli && !cli->gui);
  ASSERT_TRUE(cli->command);
  EXPECT_TRUE(std::get<UpdateCommand>(*cli->command).no_launch);

  EXPECT_EQ(std::get<ApplyCommand>(*parse({"apply", "/tmp/s"}).cli->command).staging_dir, "/tmp/s");
  EXPECT_EQ(std::get<InstallCommand>(*parse({"install", "p.tar.zst"}).cli->command).package, "p.tar.zst");
  EXPECT_TRUE(std::get<CleanupCommand>(*parse({"cleanup", "--all"}).cli->command).all);
  // No arguments at all is still a successful parse, with cli present and command left empty.
  EXPECT_FALSE(parse({}).cli->command);
}

// Each usage error names what went wrong and shows the usage of the command concerned.
TEST(CliTest, UsageErrorsExitTwoWithTheUsageOfTheCommandConcerned) {
  struct {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{"check", "--json"}, "Usage: bm-updater check [OPTIONS]\n"},
      {{"apply"}, "Usage: bm-updater apply [OPTIONS] STAGING_DIR\n"},
      {{"nonsense"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"--channel"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"check", "status"}, "Usage: bm-updater check [OPTIONS]\n"},
      // A flag takes no value, whatever the value says.
      {{"--json=false", "status"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"--quiet=0", "status"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"--quiet=true", "status"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"--gui=", "status"}, "Usage: bm-updater [OPTIONS] [SUBCOMMAND]\n"},
      {{"cleanup", "--all=false"}, "Usage: bm-updater cleanup [OPTIONS]\n"},
      {{"update", "--no-launch=true"}, "Usage: bm-updater update [OPTIONS]\n"},
  };
  for (const auto& row : cases) {
    std::string err;
    auto result = parse(row.args, &err);
    EXPECT_FALSE(result.cli) << row.args.front();
    EXPECT_EQ(result.exit_status, 2) << row.args.front();
    // The first line of the error is the specific message; everything after it must be exactly the
    // usage line for that command followed by the help hint.
    const auto first_line_end = err.find('\n');
    ASSERT_NE(first_line_end, std::string::npos) << row.args.front();
    EXPECT_EQ(err.substr(first_line_end + 1),
              std::string(row.usage) + "Run with --help for more information.\n")
        << row.args.front();
  }
  std::string err;
  // The first line repeats the argument as it was given, value included.
  parse({"cleanup", "--all=false"}, &err);
  EXPECT_TRUE(err.starts_with("The flag --all takes no value: --all=false\n")) << err;
  // --help and --version end the parse with status 0 rather than as usage errors.
  EXPECT_EQ(parse({"--help"}).exit_status, 0);
  EXPECT_EQ(parse({"--version"}).exit_status, 0);
}

TEST(CliTest, ModeDecisionInOrder) {
  struct {
    bool has_command, cli, gui, terminal;
    Mode mode;
  } cases[] = {
      {true, false, true, false, Mode::Console},   // --gui has no effect with a subcommand
      {false, true, true, false, Mode::Console},   // --cli wins
      {false, false, true, true, Mode::Window},
      {false, false, false, false, Mode::Window},  // started without a terminal
      {false, false, false, true, Mode::Console},
  };
  // The rows follow the order of precedence: a subcommand forces Console, then --cli wins over
  // --gui, then --gui, and only then does a terminal decide (present gives Console, absent gives
  // Window).
  for (const auto& row : cases) {
    Cli cli;
    if (row.has_command) cli.command = CheckCommand{};
    cli.cli = row.cli;
    cli.gui = row.gui;
    EXPECT_EQ(decide_mode(cli, row.terminal), row.mode);
  }
}

}  // namespace
}  // namespace bm
