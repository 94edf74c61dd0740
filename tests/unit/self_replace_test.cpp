// The executable replacement and the self-update's path rule: temporary names, the retry limit,
// link targets, permission bits, and cleanup after a failure.
#include "platform/self_replace.hpp"
#include "self_update.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_directory.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

using TemporaryDirectory = testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// Lists the plain file names directly inside `directory`. The tests compare this against the
// expected names to show that no temporary file is left behind.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Each pair is checked in both orders, so the comparison must be symmetric. Repeated, leading and
// trailing slashes and inner "." parts are folded away. ".." and links are not resolved, a leading
// "./" stays significant, and "" does not equal ".".
TEST(SamePathComponentsTest, OnlySeparatorsAndInnerDotsAreNormalised) {
  struct {
    const char* left;
    const char* right;
    bool equal;
  } cases[] = {
      {"/opt/game/bm-updater", "/opt/game/bm-updater", true},
      {"/opt//game///bm-updater", "/opt/game/bm-updater", true},
      {"/opt/game/bm-updater/", "/opt/game/bm-updater", true},
      {"/opt/./game/bm-updater/.", "/opt/game/bm-updater", true},
      {"//opt/game", "/opt/game", true},
      {"game/./bm-updater", "game/bm-updater", true},
      {"./game/bm-updater", "./game//bm-updater", true},
      {".", "./", true},
      {"./game/bm-updater", "game/bm-updater", false},  // a leading "." counts
      {"/opt/x/../game/bm-updater", "/opt/game/bm-updater", false},
      {"game/bm-updater", "/opt/game/bm-updater", false},
      {"/opt/game/bm-updater", "/opt/game/bm-updater2", false},
      {"/opt/link/bm-updater", "/opt/game/bm-updater", false},
      {"", ".", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(same_path_components(row.left, row.right), row.equal) << row.left << " vs " << row.right;
    EXPECT_EQ(same_path_components(row.right, row.left), row.equal) << row.right << " vs " << row.left;
  }
}

// The last path component loses its final extension, gets a "." in front and gets ".__temp__" plus
// the suffix after it. For example, "game.tar.zst" becomes ".game.tar.__temp__Ab3xY9". A leading
// dot is not read as an extension. An empty name, or one that is not valid UTF-8, keeps no stem at
// all.
TEST(TemporaryFileNameTest, HiddenStemThenMarkerThenSuffix) {
  struct {
    std::string file_name;
    std::string expected;
  } cases[] = {
      {"bm-updater", ".bm-updater.__temp__Ab3xY9"},
      {"/usr/local/bin/bm-updater", ".bm-updater.__temp__Ab3xY9"},
      {"game.bin", ".game.__temp__Ab3xY9"},
      {"game.tar.zst", ".game.tar.__temp__Ab3xY9"},
      {".hidden", "..hidden.__temp__Ab3xY9"},
      {"caf\xc3\xa9", ".caf\xc3\xa9.__temp__Ab3xY9"},
      {"", ".__temp__Ab3xY9"},
      {"bad\xff", ".__temp__Ab3xY9"},          // not UTF-8
      {"over\xc0\xaflong", ".__temp__Ab3xY9"},  // overlong form
      {"half\xed\xa0\x80", ".__temp__Ab3xY9"},  // surrogate
      {"cut\xe2\x82", ".__temp__Ab3xY9"},       // sequence cut short
  };
  for (const auto& row : cases) {
    EXPECT_EQ(temporary_file_name(row.file_name, "Ab3xY9"), row.expected) << row.file_name;
  }
}

// Fifty draws, each six ASCII letters or digits. More than 45 must be distinct, which allows a few
// repeats but rejects a generator that barely varies.
TEST(TemporaryFileNameTest, RandomSuffixIsSixAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string suffix = random_alphanumeric_suffix();
    ASSERT_EQ(suffix.size(), 6u);
    for (char c : suffix) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << suffix;
    seen.insert(suffix);
  }
  EXPECT_GT(seen.size(), 45u);
}

// The first suffix names an existing read-only file, so a second suffix is drawn. The existing
// file must keep its contents.
TEST(CreateTemporaryBesideTest, TakesTheNextNameWhenOneExists) {
  TemporaryDirectory directory;
  write_file(directory.path() / ".bm-updater.__temp__AAAAAA", "old", 0400);
  std::vector<std::string> suffixes = {"AAAAAA", "BBBBBB"};
  std::size_t calls = 0;
  auto created = create_temporary_beside(directory.path(), "bm-updater",
                                         [&] { return suffixes[calls++]; });
  ASSERT_TRUE(created) << created.error().joined();
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(created->path, directory.path() / ".bm-updater.__temp__BBBBBB");
  EXPECT_EQ(read_file(directory.path() / ".bm-updater.__temp__AAAAAA"), "old");
}

// The generator always gives the taken name. Creation must stop after exactly
// kTemporaryNameAttempts draws with its own error.
TEST(CreateTemporaryBesideTest, GivesUpAfterTheLastAttempt) {
  TemporaryDirectory directory;
  write_file(directory.path() / ".bm-updater.__temp__AAAAAA", "", 0400);
  int calls = 0;
  auto created = create_temporary_beside(directory.path(), "bm-updater", [&] {
    ++calls;
    return std::string("AAAAAA");
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), Error("too many temporary files exist"));
  EXPECT_EQ(calls, kTemporaryNameAttempts);
}

// A missing folder is not a name collision. The single system error comes back unwrapped.
TEST(CreateTemporaryBesideTest, OtherErrorsAreTheSystems) {
  TemporaryDirectory directory;
  auto created = create_temporary_beside(directory.path() / "missing", "bm-updater",
                                         random_alphanumeric_suffix);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), Error("No such file or directory"));
}

// The executable takes the candidate's bytes but keeps its own mode (0750, not the candidate's
// 0644). The candidate stays where it is, and no temporary file remains.
TEST(ReplaceExecutableFileTest, ReplacesContentsAndKeepsPermissionBits) {
  TemporaryDirectory directory;
  const fs::path executable = directory.path() / "bm-updater";
  const fs::path candidate = directory.path() / "candidate";
  write_file(executable, "old program", 0750);
  write_file(candidate, "new program", 0644);
  ASSERT_TRUE(replace_executable_file(executable, candidate));
  EXPECT_EQ(read_file(executable), "new program");
  EXPECT_EQ(fs::status(executable).permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(candidate), "new program");
  EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{"bm-updater", "candidate"}));
}

// Within one file system the kernel copies; from another one (tmpfs to disk) it refuses with
// EXDEV and the copy goes through read and write.
TEST(ReplaceExecutableFileTest, LargeFileCopiedWholeWithinAndAcrossFileSystems) {
  TemporaryDirectory directory;
  std::string contents;
  // Deterministic, varied bytes, so a short or misordered copy shows up in the comparison.
  for (unsigned i = 0; i < 300000; ++i) contents += static_cast<char>(i * 7919u % 251u);
  std::vector<fs::path> candidate_folders = {directory.path()};
  struct stat shared_memory {}, temporary {};
  // /dev/shm is added only if it exists, lies on another device than the scratch folder and is
  // writable. Otherwise only the same-file-system copy is checked.
  if (::stat("/dev/shm", &shared_memory) == 0 && ::stat(directory.path().c_str(), &temporary) == 0 &&
      shared_memory.st_dev != temporary.st_dev && ::access("/dev/shm", W_OK) == 0) {
    candidate_folders.push_back("/dev/shm");
  }
  for (const fs::path& folder : candidate_folders) {
    const fs::path executable = directory.path() / "bm-updater";
    // The process id keeps runs that share /dev/shm from colliding.
    const fs::path candidate = folder / ("bm-self-replace-candidate-" + std::to_string(::getpid()));
    write_file(executable, "old", 0755);
    write_file(candidate, contents, 0600);
    auto replaced = replace_executable_file(executable, candidate);
    // Removed before the assertion, so a failing run leaves nothing behind in /dev/shm.
    fs::remove(candidate);
    ASSERT_TRUE(replaced) << folder << ": " << replaced.error().joined();
    EXPECT_EQ(read_file(executable), contents) << folder;
  }
}

// The link is followed: the target's bytes change and its mode 0700 stays. The link keeps its
// relative text, and neither folder keeps a temporary file.
TEST(ReplaceExecutableFileTest, ThroughALinkTheTargetIsReplacedAndTheLinkKept) {
  TemporaryDirectory directory;
  fs::create_directories(directory.path() / "real");
  fs::create_directories(directory.path() / "bin");
  const fs::path target = directory.path() / "real" / "bm-updater";
  const fs::path link = directory.path() / "bin" / "bm-updater";
  const fs::path candidate = directory.path() / "candidate";
  write_file(target, "old program", 0700);
  write_file(candidate, "new program", 0755);
  fs::create_symlink("../real/bm-updater", link);  // relative to the link's folder
  ASSERT_TRUE(replace_executable_file(link, candidate));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../real/bm-updater");
  EXPECT_EQ(read_file(target), "new program");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0700));
  EXPECT_EQ(names_in(directory.path() / "bin"), std::set<std::string>{"bm-updater"});
  EXPECT_EQ(names_in(directory.path() / "real"), std::set<std::string>{"bm-updater"});
}

// The source is missing, the destination is a directory, or the destination is missing. All rows
// share one folder, so each failure must clean up after itself for the listing check to hold in
// the next row.
TEST(ReplaceExecutableFileTest, FailuresLeaveTheExecutableAndNoTemporaryFile) {
  TemporaryDirectory directory;
  const fs::path executable = directory.path() / "bm-updater";
  const fs::path candidate = directory.path() / "candidate";
  write_file(executable, "old program", 0755);
  write_file(candidate, "new program", 0644);
  fs::create_directories(directory.path() / "folder.d" / "inside");
  struct {
    const char* name;
    fs::path executable;
    fs::path replacement;
    Error error;
  } cases[] = {
      {"copy fails", executable, directory.path() / "missing", Error("No such file or directory")},
      {"rename fails", directory.path() / "folder.d", candidate, Error("Is a directory")},
      {"no executable", directory.path() / "gone", candidate, Error("No such file or directory")},
  };
  for (const auto& row : cases) {
    auto replaced = replace_executable_file(row.executable, row.replacement);
    ASSERT_FALSE(replaced) << row.name;
    EXPECT_EQ(replaced.error(), row.error) << row.name << ": " << replaced.error().joined();
    EXPECT_EQ(names_in(directory.path()),
              (std::set<std::string>{"bm-updater", "candidate", "folder.d"})) << row.name;
    EXPECT_EQ(read_file(executable), "old program") << row.name;
  }
}

// The path must be absolute and already canonical, with no links or dot components left, and must
// name this test binary.
TEST(CurrentExecutablePathTest, IsTheAbsolutePathOfThisProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error().joined();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(fs::canonical(*path), *path);
  EXPECT_EQ(path->filename(), "bm_unit_tests");
}

}  // namespace
}  // namespace bm
