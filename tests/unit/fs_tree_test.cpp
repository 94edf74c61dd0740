// The backup copy and the restore on real directory trees: what is copied, skipped, kept and
// removed, with contents and permission bits, and the errors that end them.
#include "state/fs_tree.hpp"
#include "state/layout.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_directory.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

using testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// Every entry below `root`, sorted, one line each: "name/ 0755" for a directory, "name -> target"
// for a link, "name 0644 contents" for a file; so a whole tree compares in one assertion.
std::string describe_tree(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    const auto status = entry.symlink_status();
    const auto mode = unsigned(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      lines.push_back(fmt::format("{} -> {}", name, fs::read_symlink(entry.path()).string()));
    } else if (fs::is_directory(status)) {
      lines.push_back(fmt::format("{}/ {:04o}", name, mode));
    } else {
      lines.push_back(fmt::format("{} {:04o} {}", name, mode, read_file(entry.path())));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void make_directory(const fs::path& path, fs::perms permissions = fs::perms(0755)) {
  fs::create_directories(path);
  fs::permissions(path, permissions);
}

// An installation with protected names at the top and deeper down, names that only resemble
// them, links to a file and to a directory outside, and files of several modes.
void lay_out_installation(const fs::path& install, const fs::path& outside) {
  write_file(outside / "shared/level.dat", "level");
  write_file(outside / "readme.txt", "readme");
  write_file(install / "Brindlemar", "client v2", 0755);
  write_file(install / "manifest.json", "{\"version\":\"2\"}");
  write_file(install / "secret.cfg", "token", 0600);
  write_file(install / "update-state.json", "state");
  write_file(install / "update-state.json.tmp", "tmp");
  write_file(install / "Update-State.json", "cased");
  write_file(install / ".staging/package.tar.zst", "package");
  write_file(install / ".backup/Brindlemar", "client v1", 0755);
  write_file(install / ".Backup/kept", "cased dir");
  write_file(install / "data/maps/a.map", "map a", 0640);
  write_file(install / "data/.backup/old", "nested backup");
  write_file(install / "data/.staging/part", "nested staging");
  write_file(install / "data/maps/update-state.json", "nested state");
  make_directory(install / "data/empty", fs::perms(0700));
  fs::create_directory_symlink(outside / "shared", install / "data/linked-dir");
  fs::create_symlink(outside / "readme.txt", install / "readme-link");
}

// Links stay links: a link out of the installation must never pull the outside tree in.
std::string expected_backup(const fs::path& outside) {
  return fmt::format(
      ".Backup/ 0755\n"
      ".Backup/kept 0644 cased dir\n"
      "Brindlemar 0755 client v2\n"
      "Update-State.json 0644 cased\n"
      "data/ 0755\n"
      "data/empty/ 0755\n"
      "data/linked-dir -> {0}/shared\n"
      "data/maps/ 0755\n"
      "data/maps/a.map 0640 map a\n"
      "manifest.json 0644 {{\"version\":\"2\"}}\n"
      "readme-link -> {0}/readme.txt\n"
      "secret.cfg 0600 token\n"
      "update-state.json.tmp 0644 tmp\n",
      outside.string());
}

TEST(LayoutTest, BackupSkipsProtectedNamesAtEveryDepthAndKeepsLinksAsLinks) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_installation(install, scratch / "outside");
  ASSERT_TRUE(copy_dir_recursive(install, scratch / "backup", PROTECTED_NAMES));
  EXPECT_EQ(describe_tree(scratch / "backup"), expected_backup(scratch / "outside"));
}

TEST(LayoutTest, BuildBackupReplacesTheOldOneWholeAndLeavesNoWorkingCopy) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_installation(install, scratch / "outside");
  // What a build killed midway left behind is no backup and is thrown away.
  write_file(install / ".staging/.backup.partial/half", "half");
  ASSERT_TRUE(build_backup(install));
  EXPECT_EQ(describe_tree(install / ".backup"), expected_backup(scratch / "outside"));
  EXPECT_EQ(describe_tree(install / ".staging"), "package.tar.zst 0644 package\n");
  // Without a staging directory (an `apply` from elsewhere), none is left behind.
  fs::remove_all(install / ".staging");
  write_file(install / "Brindlemar", "client v3", 0755);
  ASSERT_TRUE(build_backup(install));
  EXPECT_EQ(read_file(install / ".backup/Brindlemar"), "client v3");
  EXPECT_FALSE(fs::exists(install / ".staging"));
}

TEST(LayoutTest, BuildBackupFailureNamesTheStepAndPathAndKeepsTheOldBackup) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  write_file(install / "Brindlemar", "client v2", 0755);
  write_file(install / ".backup/Brindlemar", "client v1", 0755);
  write_file(install / ".staging", "a file where the staging directory must be");
  auto built = build_backup(install);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().joined(" | "),
            fmt::format("Failed to create backup | remove {}/.staging/.backup.partial | "
                        "Not a directory",
                        install.string()));
  EXPECT_EQ(read_file(install / ".backup/Brindlemar"), "client v1");
}

TEST(LayoutTest, CopyOverwritesFilesAndTakesTheSourceMode) {
  ScratchDirectory scratch;
  write_file(scratch / "from/tool", "new contents", 0750);
  write_file(scratch / "to/tool", "older and longer contents", 0600);
  write_file(scratch / "to/unrelated", "stays");
  ASSERT_TRUE(copy_dir_recursive(scratch / "from", scratch / "to", {}));
  EXPECT_EQ(describe_tree(scratch / "to"), "tool 0750 new contents\nunrelated 0644 stays\n");
}

TEST(LayoutTest, CopiesLargeFilesAndFilesTheKernelCannotCopyDirectly) {
  ScratchDirectory scratch;
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char((i * 7919) >> 5);
  write_file(scratch / "from/large.bin", large);
  // Files of /proc report no data to copy_file_range; the copy must still get their contents.
  fs::create_symlink("/proc/self/mountinfo", scratch / "from/mountinfo");
  ASSERT_TRUE(copy_dir_recursive(scratch / "from", scratch / "to", {}));
  EXPECT_TRUE(read_file(scratch / "to/large.bin") == large);
  EXPECT_FALSE(read_file(scratch / "to/mountinfo").empty());
  EXPECT_NE(read_file(scratch / "to/mountinfo").find(" / "), std::string::npos);
}

TEST(LayoutTest, FirstErrorEndsTheCopyUnchanged) {
  ScratchDirectory scratch;
  write_file(scratch / "from/sub/file", "x");
  write_file(scratch / "blocked/from/a", "a");
  write_file(scratch / "blocked/to", "a file where a directory must go");
  struct {
    const char* name;
    fs::path source;
    fs::path destination;
    std::string error;
  } cases[] = {
      {"missing source", scratch / "missing", scratch / "to2",
       fmt::format("list {}/missing | No such file or directory", scratch.path().string())},
      {"destination is a file", scratch / "blocked/from", scratch / "blocked/to",
       fmt::format("create directory {}/blocked/to | Not a directory", scratch.path().string())},
  };
  for (const auto& row : cases) {
    auto copied = copy_dir_recursive(row.source, row.destination, PROTECTED_NAMES);
    ASSERT_FALSE(copied) << row.name;
    EXPECT_EQ(copied.error().joined(" | "), row.error) << row.name;
  }
}

TEST(LayoutTest, RestoreKeepsProtectedEntriesAndRebuildsTheRestFromTheBackup) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_installation(install, scratch / "outside");
  write_file(install / ".backup/manifest.json", "{\"version\":\"1\"}");
  write_file(install / ".backup/data/maps/a.map", "map a v1", 0644);
  write_file(install / ".backup/.staging/from-backup", "copied: no exclusions on restore");
  write_file(install / "updater.log", "log written after the apply");
  fs::create_symlink(scratch / "outside/shared", install / ".backup/ext");
  ASSERT_TRUE(restore_installation(install, install / ".backup"));
  EXPECT_EQ(describe_tree(install),
            ".backup/ 0755\n"
            ".backup/.staging/ 0755\n"
            ".backup/.staging/from-backup 0644 copied: no exclusions on restore\n"
            ".backup/Brindlemar 0755 client v1\n"
            ".backup/data/ 0755\n"
            ".backup/data/maps/ 0755\n"
            ".backup/data/maps/a.map 0644 map a v1\n"
            ".backup/ext -> " + (scratch / "outside/shared").string() + "\n"
            ".backup/manifest.json 0644 {\"version\":\"1\"}\n"
            ".staging/ 0755\n"
            ".staging/from-backup 0644 copied: no exclusions on restore\n"
            ".staging/package.tar.zst 0644 package\n"
            "Brindlemar 0755 client v1\n"
            "data/ 0755\n"
            "data/maps/ 0755\n"
            "data/maps/a.map 0644 map a v1\n"
            "ext -> " + (scratch / "outside/shared").string() + "\n"
            "manifest.json 0644 {\"version\":\"1\"}\n"
            "update-state.json 0644 state\n");
  // The links were removed themselves; what they pointed at is untouched.
  EXPECT_EQ(describe_tree(scratch / "outside"),
            "readme.txt 0644 readme\nshared/ 0755\nshared/level.dat 0644 level\n");
}

TEST(LayoutTest, RestoreFromAnEmptyBackupLeavesOnlyProtectedEntries) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_installation(install, scratch / "outside");
  fs::remove_all(install / ".backup");
  fs::create_directory(install / ".backup");
  ASSERT_TRUE(restore_installation(install, install / ".backup"));
  EXPECT_EQ(describe_tree(install),
            ".backup/ 0755\n"
            ".staging/ 0755\n"
            ".staging/package.tar.zst 0644 package\n"
            "update-state.json 0644 state\n");
}

TEST(LayoutTest, RestoreReportsAMissingBackupAfterEmptying) {
  ScratchDirectory scratch;
  write_file(scratch / "install/Brindlemar", "client");
  auto restored = restore_installation(scratch / "install", scratch / "install/.backup");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().joined(" | "),
            fmt::format("list {}/install/.backup | No such file or directory", scratch.path().string()));
  EXPECT_EQ(describe_tree(scratch / "install"), "");
}

}  // namespace
}  // namespace bm
