// `confirm` on every status, the log line it leaves, a save that fails, and the crash-loop
// sequence: a client that confirms after its first start is never rolled back by later quick
// restarts, while one that never confirms still is.
#include "update/confirm.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "platform/linux.hpp"
#include "scratch_directory.hpp"

namespace bm {
namespace {

using namespace std::chrono;
using testing::ScratchDirectory;
using testing::read_file;

// A Pending state with a nonzero startup count and an open window, so a confirmation that zeroes
// the count and keeps the window start shows up as a difference; the times are relative to
// now_utc().
UpdateState pending_state() {
  UpdateState state;
  state.status = UpdateStatus::Pending;
  state.new_version = "1.4.2";
  state.old_version = "1.4.1";
  state.applied_at = now_utc() - 10s;
  state.startup_attempts = 2;
  state.first_startup_in_window = now_utc() - 5s;
  return state;
}

// The messages of updater.log, without their time stamps.
std::vector<std::string> logged_messages(const std::filesystem::path& install_dir) {
  std::vector<std::string> messages;
  std::istringstream lines(read_file(install_dir / "updater.log"));
  // Everything up to and including the first space is dropped and the rest is compared whole,
  // leading space included; a line without a space is kept whole because npos + 1 wraps to 0.
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find(' ') + 1));
  return messages;
}

TEST(ConfirmTest, OnlyAPendingUpdateIsConfirmed) {
  struct {
    UpdateStatus status;
    Confirmation expected;
    const char* logged;
  } cases[] = {
      {UpdateStatus::Pending, Confirmation::Confirmed, " INFO Update 1.4.2 confirmed"},
      {UpdateStatus::Idle, Confirmation::NothingPending, " INFO No pending update to confirm (status: Idle)"},
      {UpdateStatus::Checking, Confirmation::NothingPending, " INFO No pending update to confirm (status: Checking)"},
      {UpdateStatus::Downloading, Confirmation::NothingPending, " INFO No pending update to confirm (status: Downloading)"},
      {UpdateStatus::Applying, Confirmation::NothingPending, " INFO No pending update to confirm (status: Applying)"},
      {UpdateStatus::Success, Confirmation::NothingPending, " INFO No pending update to confirm (status: Success)"},
      {UpdateStatus::Failed, Confirmation::NothingPending, " INFO No pending update to confirm (status: Failed)"},
      {UpdateStatus::RolledBack, Confirmation::NothingPending, " INFO No pending update to confirm (status: RolledBack)"},
  };
  // Each row uses a fresh directory and resets logging right after the single call, so the log
  // holds only that call's line.
  for (const auto& row : cases) {
    ScratchDirectory scratch;
    ASSERT_TRUE(log::init_file_logging(scratch.path()));
    UpdateState state = pending_state();
    state.status = row.status;
    // This copy is what the state must still equal, field for field, when nothing is pending.
    const UpdateState before = state;
    auto confirmed = confirm_update(state, scratch / "update-state.json");
    log::reset_logging();
    ASSERT_TRUE(confirmed) << status_display_name(row.status);
    EXPECT_EQ(*confirmed, row.expected) << status_display_name(row.status);
    EXPECT_EQ(logged_messages(scratch.path()), std::vector<std::string>{row.logged});
    // A confirmation changes only two fields, Pending to Success and startup_attempts to 0, keeps
    // the window start, and saves exactly the serialized new state. Every other status leaves the
    // state untouched and writes no file.
    if (row.expected == Confirmation::Confirmed) {
      UpdateState expected = before;
      expected.status = UpdateStatus::Success;
      expected.startup_attempts = 0;
      EXPECT_EQ(state, expected);
      EXPECT_EQ(read_file(scratch / "update-state.json"), serialize_state(expected));
    } else {
      EXPECT_EQ(state, before) << status_display_name(row.status);
      EXPECT_FALSE(std::filesystem::exists(scratch / "update-state.json"));
    }
  }
}

TEST(ConfirmTest, FailedSaveChangesNothing) {
  ScratchDirectory scratch;
  // A directory that holds something where the state file goes: the save's rename fails.
  std::filesystem::create_directories(scratch / "update-state.json/inside");
  UpdateState state = pending_state();
  const UpdateState before = state;
  auto confirmed = confirm_update(state, scratch / "update-state.json");
  ASSERT_FALSE(confirmed);
  // The error carries the save's own message followed by the system's text for the failed rename.
  EXPECT_EQ(confirmed.error().joined(" | "), "Failed to rename state file | Is a directory");
  // A failed save also leaves the state in memory as it was, so the caller's copy never gets ahead
  // of the file.
  EXPECT_EQ(state, before);
}

// One state object and one file go through five successive starts, the way separate client
// launches would see them.
TEST(ConfirmTest, ConfirmAfterTheFirstStartPreventsARollback) {
  enum class Client { ConfirmsAfterFirstStart, NeverConfirms };
  struct {
    const char* name;
    Client client;
    CrashLoop expected_at_third_start;
  } cases[] = {
      {"confirmed client restarted quickly", Client::ConfirmsAfterFirstStart, CrashLoop::None},
      {"crashing client never confirms", Client::NeverConfirms, CrashLoop::Detected},
  };
  for (const auto& row : cases) {
    ScratchDirectory scratch;
    const auto state_file = scratch / "update-state.json";
    UpdateState state = pending_state();
    state.startup_attempts = 0;  // as an apply leaves it
    state.first_startup_in_window.reset();
    CrashLoop found = CrashLoop::None;
    // The loop stops at the first Detected, so the client that never confirms is checked at starts
    // 1 to 3 only, while the confirming one runs all five.
    for (int start = 1; start <= 5; ++start) {
      auto checked = check_crash_loop(state, state_file);
      ASSERT_TRUE(checked) << row.name;
      found = *checked;
      if (start < 3) {
        EXPECT_EQ(found, CrashLoop::None) << row.name << ", start " << start;
      } else if (start == 3) {
        EXPECT_EQ(found, row.expected_at_third_start) << row.name;
      }
      if (found == CrashLoop::Detected) break;
      if (start == 1 && row.client == Client::ConfirmsAfterFirstStart) {
        // After this the status is Success, and check_crash_loop no longer counts starts at all.
        ASSERT_EQ(confirm_update(state, state_file), Confirmation::Confirmed);
      }
    }
    // The file read back must equal the state in memory, which shows that every check and
    // confirmation saved what it changed.
    auto saved = load_state(state_file);
    ASSERT_TRUE(saved) << row.name;
    EXPECT_EQ(*saved, state) << row.name;
    if (row.client == Client::ConfirmsAfterFirstStart) {
      EXPECT_EQ(saved->status, UpdateStatus::Success) << row.name;
      EXPECT_EQ(saved->startup_attempts, 0u) << row.name;
    }
  }
}

}  // namespace
}  // namespace bm
