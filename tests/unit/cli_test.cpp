#include "cli.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bm {
namespace {

ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "bm-updater");
  std::string out, err;
  return parse_command_line(args, out, err);
}

TEST(CliTest, SubcommandsAndTheirArguments) {
  auto cli = parse({"--channel", "int", "--json", "-q", "update", "--no-launch"}).cli;
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->channel, "int");
  EXPECT_TRUE(cli->json && cli->quiet && !cli->cli && !cli->gui);
  ASSERT_TRUE(cli->command);
  EXPECT_TRUE(std::get<UpdateCommand>(*cli->command).no_launch);

  EXPECT_EQ(std::get<ApplyCommand>(*parse({"apply", "/tmp/s"}).cli->command).staging_dir, "/tmp/s");
  EXPECT_EQ(std::get<InstallCommand>(*parse({"install", "p.tar.zst"}).cli->command).package, "p.tar.zst");
  EXPECT_TRUE(std::get<CleanupCommand>(*parse({"cleanup", "--all"}).cli->command).all);
  EXPECT_FALSE(parse({}).cli->command);
}

TEST(CliTest, UsageErrorsExitTwo) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"check", "--json"}, {"apply"}, {"nonsense"}, {"--channel"}, {"check", "status"}}) {
    auto result = parse(args);
    EXPECT_FALSE(result.cli);
    EXPECT_EQ(result.exit_status, 2) << args.front();
  }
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
  for (const auto& row : cases) {
    Cli cli;
    if (row.has_command) cli.command = CheckCommand{};
    cli.cli = row.cli;
    cli.gui = row.gui;
    EXPECT_EQ(decide_mode(cli, row.terminal), row.mode);
  }
}

TEST(CliTest, WindowTitles) {
  EXPECT_EQ(window_title("prod", "0a1b2c3d", "42"), "Brindlemar Updater - v0a1b2c3d");
  EXPECT_EQ(window_title("gmt", "0a1b2c3d", "42"), "Brindlemar Updater - GMT/0a1b2c3d#42");
  EXPECT_EQ(window_title("dev", "0a1b2c3d", "42"), "Brindlemar Updater - DEV/0a1b2c3d#42");
  EXPECT_EQ(window_title("Prod", "0a1b2c3d", "42"), "Brindlemar Updater - PROD/0a1b2c3d#42");
}

}  // namespace
}  // namespace bm
