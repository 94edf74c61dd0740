// The installation lock: one holder at a time, across descriptors and processes; released when the
// holder goes away (scope end or a killed process); not kept alive by a program the holder starts.
#include "platform/install_lock.hpp"

#include <csignal>
#include <optional>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_directory.hpp"

// Declared so posix_spawn below hands the test's own environment to the spawned program.
extern char** environ;

namespace bm {
namespace {

using testing::ScratchDirectory;

// The exact text that a refused lock's error chain joins to, so these tests fail on any change to
// that wording.
std::string busy_message(const std::filesystem::path& directory) {
  return "Another bm-updater is updating " + directory.string();
}

TEST(InstallLockTest, SecondHolderFailsAtOnceUntilTheFirstIsGone) {
  ScratchDirectory scratch;
  auto other = scratch / "other";
  // Holding the result in an optional lets the test release the first lock with reset() at a
  // chosen point instead of at scope end.
  std::optional<Result<InstallLock>> first(lock_installation(scratch.path()));
  ASSERT_TRUE(*first) << first->error().joined();
  // The second attempt must return a failure at once; if the lock waited for its holder instead,
  // the test would hang here.
  auto second = lock_installation(scratch.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().joined(" | "), busy_message(scratch.path()));
  // Another installation is independent, and is created when missing.
  auto elsewhere = lock_installation(other);
  EXPECT_TRUE(elsewhere) << elsewhere.error().joined();
  EXPECT_TRUE(std::filesystem::is_directory(other));

  first.reset();
  EXPECT_TRUE(lock_installation(scratch.path()));
}

TEST(InstallLockTest, LockOfAKilledProcessIsReleased) {
  ScratchDirectory scratch;
  // The pipe makes the parent wait until the child has tried the lock, so the parent's own attempt
  // cannot run first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps the lock in a local, reports 'y' or 'n', then pause() holds it until SIGKILL;
  // _exit skips atexit handlers and static destructors.
  if (child == 0) {
    auto lock = lock_installation(scratch.path());
    char verdict = lock ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    ::pause();
    ::_exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(verdict, 'y');
  auto while_held = lock_installation(scratch.path());
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error().joined(" | "), busy_message(scratch.path()));

  ::kill(child, SIGKILL);
  // Reaping the child makes sure its process is gone before the lock is tried again.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(lock_installation(scratch.path()));
}

TEST(InstallLockTest, ProgramStartedWhileLockedDoesNotKeepTheLock) {
  ScratchDirectory scratch;
  pid_t sleeper = 0;
  {
    auto lock = lock_installation(scratch.path());
    ASSERT_TRUE(lock);
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* arguments[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, program, nullptr, nullptr, arguments, environ), 0);
  }
  // The sleeper can still be running here for up to 30 seconds, so success means only the scope's
  // lock object held the installation.
  auto after = lock_installation(scratch.path());
  EXPECT_TRUE(after) << after.error().joined();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(InstallLockTest, UnusableDirectoryNamesThePath) {
  ScratchDirectory scratch;
  // A regular file where the directory should be makes directory creation fail; message() checks
  // only the top-level error, not the joined chain.
  testing::write_file(scratch / "file", "not a directory\n");
  auto locked = lock_installation(scratch / "file");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "Failed to create installation directory " + (scratch / "file").string());
}

}  // namespace
}  // namespace bm
