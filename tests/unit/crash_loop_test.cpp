// The crash-loop rule: how one start is counted against the 300-second window, when the check
// saves and when it finds a loop; and the client start's outcomes, including that the updater
// is left with no child process (running or zombie) of its own.
#include "platform/linux.hpp"

#include <cerrno>
#include <limits>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "scratch_directory.hpp"

namespace bm {
namespace {

using namespace std::chrono;
using testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// A fixed instant with a nonzero nanosecond part, so the one-nanosecond edge of the window can be
// tested without the clock moving.
const Timestamp kNow = Timestamp(sys_days(2025y / March / 1) + 10h + 123456789ns);

// A window start no more than 300 s before now, or any time after now, is inside the window and
// adds one to the count. A missing or older start opens a new window at now with count 1: for
// example 2 attempts started at now - 300 s - 1 ns become 1 attempt started at now. The count
// saturates at the largest uint32 value.
TEST(CrashLoopTest, RecordStartupCountsAgainstTheWindow) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct {
    const char* name;
    std::uint32_t attempts;
    std::optional<Timestamp> window_start;
    std::uint32_t expected_attempts;
    Timestamp expected_window_start;
  } cases[] = {
      {"first counted start", 0, std::nullopt, 1, kNow},
      {"count without a window start", 4, std::nullopt, 5, kNow},
      {"inside the window", 2, kNow - 100s, 3, kNow - 100s},
      {"just applied, old window still open", 0, kNow - 200s, 1, kNow - 200s},
      {"exactly 300 s is inside", 1, kNow - 300s, 2, kNow - 300s},
      {"one nanosecond past the window", 2, kNow - 300s - 1ns, 1, kNow},
      {"301 s opens a new window", 2, kNow - 301s, 1, kNow},
      {"a window start in the future is inside", 1, kNow + 1h, 2, kNow + 1h},
      {"a window start centuries ago", 7, Timestamp(sys_days(1700y / January / 1)), 1, kNow},
      {"the count stops at its largest value", kMax, kNow - 1s, kMax, kNow - 1s},
  };
  for (const auto& row : cases) {
    UpdateState state;
    state.status = UpdateStatus::Pending;
    state.startup_attempts = row.attempts;
    state.first_startup_in_window = row.window_start;
    UpdateState expected = state;
    expected.startup_attempts = row.expected_attempts;
    expected.first_startup_in_window = row.expected_window_start;
    record_startup(state, kNow);
    // Comparing the serialized forms checks every field that gets saved, not just the two that are
    // set here.
    EXPECT_EQ(serialize_state(state), serialize_state(expected)) << row.name;
  }
}

// Only a Pending state is counted and saved. Detected comes from the third counted start on: 1
// becomes 2 with None, 2 becomes 3 with Detected. Other statuses leave the state as it was and
// write no file.
TEST(CrashLoopTest, CheckCountsAndSavesOnlyWhilePending) {
  struct {
    const char* name;
    UpdateStatus status;
    std::uint32_t attempts;
    CrashLoop expected;
    std::uint32_t expected_attempts;
  } cases[] = {
      {"idle is not counted", UpdateStatus::Idle, 2, CrashLoop::None, 2},
      {"success is not counted", UpdateStatus::Success, 2, CrashLoop::None, 2},
      {"rolled back is not counted", UpdateStatus::RolledBack, 5, CrashLoop::None, 5},
      {"second start", UpdateStatus::Pending, 1, CrashLoop::None, 2},
      {"third start", UpdateStatus::Pending, 2, CrashLoop::Detected, 3},
      {"later starts", UpdateStatus::Pending, 9, CrashLoop::Detected, 10},
  };
  for (const auto& row : cases) {
    ScratchDirectory scratch;
    const auto state_file = scratch / "update-state.json";
    UpdateState state;
    state.status = row.status;
    state.startup_attempts = row.attempts;
    // A window start 100 s back is inside the window, so counting never moves it, which the check
    // below relies on.
    state.first_startup_in_window = now_utc() - 100s;
    const UpdateState before = state;
    auto found = check_crash_loop(state, state_file);
    ASSERT_TRUE(found) << row.name;
    EXPECT_EQ(*found, row.expected) << row.name;
    EXPECT_EQ(state.startup_attempts, row.expected_attempts) << row.name;
    EXPECT_EQ(state.first_startup_in_window, before.first_startup_in_window) << row.name;
    if (row.status == UpdateStatus::Pending) {
      EXPECT_EQ(read_file(state_file), serialize_state(state)) << row.name;
    } else {
      EXPECT_EQ(state, before) << row.name;
      EXPECT_FALSE(std::filesystem::exists(state_file)) << row.name;
    }
  }
}

TEST(CrashLoopTest, CheckEndsWithTheSaveError) {
  ScratchDirectory scratch;
  // A directory that holds something where the state file goes: the save's rename fails.
  std::filesystem::create_directories(scratch / "update-state.json/inside");
  UpdateState state;
  state.status = UpdateStatus::Pending;
  // Even a default Pending state must be saved after counting, so the failed save ends the check
  // with its error instead of a result.
  auto found = check_crash_loop(state, scratch / "update-state.json");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().joined(" | "), "Failed to rename state file | Is a directory");
}

// True when this process has no child at all, neither running nor waiting to be reaped.
bool has_no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ClientLaunchTest, StartsTheClientAndLeavesNoChildBehind) {
  ScratchDirectory scratch;
  const auto record = scratch / "started";
  // The script writes its working directory to a .part file and then renames it, so the polling
  // below never reads a half-written record.
  write_file(scratch / "Brindlemar", fmt::format("#!/bin/sh\npwd > '{}.part'\nmv '{}.part' '{}'\n",
                                                 record.string(), record.string(), record.string()),
             0600);
  ASSERT_TRUE(has_no_children());
  auto started = spawn_client(scratch.path());
  ASSERT_TRUE(started) << started.error().joined();
  // Right after the spawn the client is not a child of this process, neither running nor waiting
  // to be reaped, although it keeps running.
  EXPECT_TRUE(has_no_children());
  // The file was written with mode 0600, so this shows that spawn_client itself made it
  // executable.
  EXPECT_EQ(std::filesystem::status(scratch / "Brindlemar").permissions(), std::filesystem::perms(0755));
  // The client runs on its own; wait for its record before the directory is removed.
  for (int i = 0; i < 6000 && !std::filesystem::exists(record); ++i) ::usleep(10'000);
  // The recorded working directory shows the client is started inside the install directory.
  EXPECT_EQ(read_file(record), scratch.path().string() + "\n");
}

// A missing client is reported with its full path before any launch is tried; a file the system
// cannot execute and a directory carrying the client's name each give the launch message followed
// by the system's text.
TEST(ClientLaunchTest, ReportsWhyTheClientCouldNotStart) {
  ScratchDirectory scratch;
  write_file(scratch / "no-format/Brindlemar", "neither a script nor a program\n", 0755);
  std::filesystem::create_directories(scratch / "directory/Brindlemar");
  struct {
    const char* install_dir;
    std::string expected;
  } cases[] = {
      {"missing", fmt::format("Brindlemar not found at {}/missing/Brindlemar", scratch.path().string())},
      {"no-format", "Failed to launch Brindlemar | Exec format error"},
      {"directory", "Failed to launch Brindlemar | Permission denied"},
  };
  for (const auto& row : cases) {
    auto started = spawn_client(scratch / row.install_dir);
    ASSERT_FALSE(started) << row.install_dir;
    EXPECT_EQ(started.error().joined(" | "), row.expected) << row.install_dir;
  }
  // Failed launches leave no child behind either.
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace bm
