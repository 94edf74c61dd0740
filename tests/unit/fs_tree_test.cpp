// The backup copy and the restore on real directory trees: what is copied, skipped, kept and
// removed, with contents and permission bits, and the errors that end them; the backup brought up
// to date from the previous one, which must end in an exact copy whatever changed on either side,
// rewrite nothing that did not change, and finish what a killed backup left.
#include "state/fs_tree.hpp"
#include "state/layout.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "scratch_directory.hpp"
#include <fstream>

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
  // The directory iterator does not follow directory links by default, so the target of a link
  // such as data/linked-dir is never listed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    // symlink_status describes a link itself rather than its target.
    const auto status = entry.symlink_status();
    // Keeps the permission bits plus setuid, setgid and sticky, printed as four octal digits.
    const auto mode = unsigned(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      lines.push_back(fmt::format("{} -> {}", name, fs::read_symlink(entry.path()).string()));
    } else if (fs::is_directory(status)) {
      lines.push_back(fmt::format("{}/ {:04o}", name, mode));
    } else {
      lines.push_back(fmt::format("{} {:04o} {}", name, mode, read_file(entry.path())));
    }
  }
  // Iteration order is unspecified; sorting makes the text stable enough to compare.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// create_directories is subject to the umask, so the mode is set explicitly afterwards.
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
  // Differs from a protected name only by case, so it is copied: protected names match exactly.
  write_file(install / "Update-State.json", "cased");
  write_file(install / ".staging/package.tar.zst", "package");
  write_file(install / ".backup/Brindlemar", "client v1", 0755);
  write_file(install / ".Backup/kept", "cased dir");
  write_file(install / "data/maps/a.map", "map a", 0640);
  // Protected names deeper down, which the backup must also skip.
  write_file(install / "data/.backup/old", "nested backup");
  write_file(install / "data/.staging/part", "nested staging");
  write_file(install / "data/maps/update-state.json", "nested state");
  make_directory(install / "data/empty", fs::perms(0700));
  fs::create_directory_symlink(outside / "shared", install / "data/linked-dir");
  fs::create_symlink(outside / "readme.txt", install / "readme-link");
}

// Links stay links: a link out of the installation must never pull the outside tree in.
std::string expected_backup(const fs::path& outside) {
  // Files keep their modes (0600, 0640, 0755); .backup, .staging and update-state.json are absent
  // at every depth, while .Backup, Update-State.json and update-state.json.tmp are present; links
  // appear as their text, pointing outside.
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
  // The leftover partial copy is thrown away: after success, staging holds only the package again.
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
  // A regular file where the staging directory must be: the first step, removing a leftover
  // partial copy, fails, and the message names that step and its path.
  write_file(install / ".staging", "a file where the staging directory must be");
  auto built = build_backup(install);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().joined(" | "),
            fmt::format("Failed to create backup | remove {}/.staging/.backup.partial | "
                        "Not a directory",
                        install.string()));
  // The failed build leaves the previous backup as it was.
  EXPECT_EQ(read_file(install / ".backup/Brindlemar"), "client v1");
}

TEST(LayoutTest, CopyOverwritesFilesAndTakesTheSourceMode) {
  ScratchDirectory scratch;
  write_file(scratch / "from/tool", "new contents", 0750);
  // The destination file is longer and has another mode, so the result shows truncation and the
  // source's 0750; "unrelated" shows the copy does not empty the destination first.
  write_file(scratch / "to/tool", "older and longer contents", 0600);
  write_file(scratch / "to/unrelated", "stays");
  ASSERT_TRUE(copy_dir_recursive(scratch / "from", scratch / "to", {}));
  EXPECT_EQ(describe_tree(scratch / "to"), "tool 0750 new contents\nunrelated 0644 stays\n");
}

TEST(LayoutTest, CopiesLargeFilesAndFilesTheKernelCannotCopyDirectly) {
  ScratchDirectory scratch;
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // A varying pattern that includes zero bytes, so a misplaced or dropped block shows; 3 MiB + 17
  // is odd, so the size is not a multiple of any power-of-two block size.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char((i * 7919) >> 5);
  write_file(scratch / "from/large.bin", large);
  // Files of /proc report no data to copy_file_range; the copy must still get their contents.
  fs::create_symlink("/proc/self/mountinfo", scratch / "from/mountinfo");
  ASSERT_TRUE(copy_dir_recursive(scratch / "from", scratch / "to", {}));
  EXPECT_TRUE(read_file(scratch / "to/large.bin") == large);
  EXPECT_FALSE(read_file(scratch / "to/mountinfo").empty());
  // A non-empty result containing " / " shows that real mount lines were copied.
  EXPECT_NE(read_file(scratch / "to/mountinfo").find(" / "), std::string::npos);
}

// Each failure is reported with the step and the path ("list", "create directory"), then the
// system error.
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

// Every entry below `root` as a backup copies it (protected names skipped at every depth), with
// what an exact copy keeps: type, link text, and for files the mode, modification time and bytes.
std::string describe_copy(const fs::path& root) {
  std::vector<std::string> lines;
  // An explicit iterator is needed to call disable_recursion_pending.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Protected names are skipped at any depth; for a real directory, recursion is also stopped so
    // nothing below it is listed, while a link with such a name is only skipped.
    if (std::ranges::find(PROTECTED_NAMES, name) != PROTECTED_NAMES.end()) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const std::string relative = it->path().lexically_relative(root).string();
    // lstat, so a link is described itself; files add mode and modification time to the
    // nanosecond, so the comparison requires the copy to keep times exactly.
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    if (S_ISLNK(info.st_mode)) {
      lines.push_back(fmt::format("{} -> {}", relative, fs::read_symlink(it->path()).string()));
    } else if (S_ISDIR(info.st_mode)) {
      lines.push_back(relative + "/");
    } else {
      lines.push_back(fmt::format("{} {:04o} {}.{:09} {}", relative, info.st_mode & 07777,
                                  info.st_mtim.tv_sec, info.st_mtim.tv_nsec, read_file(it->path())));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Rewrites a file with other bytes of the same length and puts its modification time back: only
// the inode change time tells.
void edit_in_place(const fs::path& path, std::string_view contents) {
  // Only same-length edits: the size and the modification time end as before, so a check by size
  // and time alone cannot see the change.
  const auto time = fs::last_write_time(path);
  ASSERT_EQ(read_file(path).size(), contents.size());
  // in | out opens without truncating, so the write overwrites the bytes in place.
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << contents;
  fs::last_write_time(path, time);
}

void lay_out_game(const fs::path& install, const fs::path& outside) {
  write_file(outside / "shared/level.dat", "level");
  write_file(install / "Brindlemar", "client v1", 0755);
  write_file(install / "manifest.json", "{\"version\":\"1\"}");
  write_file(install / "secret.cfg", "token", 0600);
  write_file(install / "data/maps/a.map", "map a", 0640);
  write_file(install / "data/maps/b.map", "map b");
  write_file(install / "data/sound.bank", "sound");
  fs::create_directories(install / "data/empty");
  // A relative link inside the tree; the next one is absolute and points outside.
  fs::create_symlink("maps/a.map", install / "data/current-map");
  fs::create_symlink(outside / "shared", install / "shared-link");
}

// One scenario: its steps run in order on a fresh installation.
struct Change {
  const char* name;
  // Each step changes the installation or its backup; a backup is taken after each.
  std::vector<std::function<void(const fs::path& install, const fs::path& backup, const fs::path& outside)>> steps;
};

TEST(IncrementalBackupTest, EndsInAnExactCopyWhateverChangedOnEitherSide) {
  using Paths = const fs::path&;
  const Change changes[] = {
      {"nothing", {[](Paths, Paths, Paths) {}}},
      {"edit in place, same size and time", {[](Paths install, Paths, Paths) {
         edit_in_place(install / "data/maps/a.map", "MAP A");
       }}},
      {"chmod", {[](Paths install, Paths, Paths) { fs::permissions(install / "secret.cfg", fs::perms(0640)); }}},
      {"new file deep down", {[](Paths install, Paths, Paths) { write_file(install / "data/maps/new/c.map", "c"); }}},
      {"removed file", {[](Paths install, Paths, Paths) { fs::remove(install / "data/maps/b.map"); }}},
      {"removed directory", {[](Paths install, Paths, Paths) { fs::remove_all(install / "data/maps"); }}},
      {"changed link target", {[](Paths install, Paths, Paths) {
         fs::remove(install / "data/current-map");
         fs::create_symlink("maps/b.map", install / "data/current-map");
       }}},
      {"file replaced by a directory and back",
       {[](Paths install, Paths, Paths) {
          fs::remove(install / "data/sound.bank");
          write_file(install / "data/sound.bank/music.ogg", "music");
        },
        [](Paths install, Paths, Paths) {
          fs::remove_all(install / "data/sound.bank");
          write_file(install / "data/sound.bank", "sound v2");
        }}},
      {"link replaced by a file and a file by a link to a directory outside", {[](Paths install, Paths, Paths outside) {
         fs::remove(install / "shared-link");
         write_file(install / "shared-link", "now a file");
         fs::remove(install / "data/maps/b.map");
         fs::create_directory_symlink(outside / "shared", install / "data/maps/b.map");
       }}},
      {"entries added to the backup by hand", {[](Paths, Paths backup, Paths) {
         write_file(backup / "data/maps/extra.map", "extra");
         write_file(backup / "extra-dir/file", "extra");
         write_file(backup / "data/.staging/leftover", "never in a backup");
       }}},
      {"backup copy edited by hand, same size and time", {[](Paths, Paths backup, Paths) {
         edit_in_place(backup / "data/maps/b.map", "MAP B");
       }}},
      {"backup copy chmod by hand", {[](Paths, Paths backup, Paths) {
         fs::permissions(backup / "Brindlemar", fs::perms(0644));
       }}},
      {"backup copy removed by hand", {[](Paths, Paths backup, Paths) { fs::remove_all(backup / "data"); }}},
      {"backup directory replaced by a link out of it", {[](Paths, Paths backup, Paths outside) {
         fs::remove_all(backup / "data/maps");
         fs::create_directory_symlink(outside / "shared", backup / "data/maps");
       }}},
  };
  // Each change starts from its own scratch directory, so no scenario sees another's changes.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ScratchDirectory scratch;
    const auto install = scratch / "install";
    lay_out_game(install, scratch / "outside");
    // The first backup is built with no previous one.
    ASSERT_TRUE(build_backup(install));
    for (const auto& step : change.steps) {
      step(install, install / ".backup", scratch / "outside");
      auto built = build_backup(install);
      ASSERT_TRUE(built) << built.error().joined();
      // describe_copy skips protected names in both trees and compares mode, time and bytes, so
      // the backup must be an exact copy after every step.
      EXPECT_EQ(describe_copy(install / ".backup"), describe_copy(install));
    }
    // No working copy is left under staging after any scenario.
    EXPECT_FALSE(fs::exists(install / ".staging"));
    // Links in either tree were never followed.
    EXPECT_EQ(describe_tree(scratch / "outside"), "shared/ 0755\nshared/level.dat 0644 level\n");
  }
}

// Each file's inode number and change time: a file left alone keeps both. (A file removed and
// written again may get the same number back, but never the same change time.)
std::map<std::string, std::pair<ino_t, std::int64_t>> inode_identities(const fs::path& root) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> identities;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    if (!S_ISREG(info.st_mode)) continue;
    // The change time as one nanosecond count, so the (inode, ctime) pairs compare directly.
    const std::int64_t change_time = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec;
    identities[entry.path().lexically_relative(root).string()] = {info.st_ino, change_time};
  }
  return identities;
}

// The extended attribute on the backup root that the cases remove or rewrite: only with a readable
// stamp that is not in the future does the rebuild leave unchanged files alone.
constexpr const char* kStampAttribute = "user.bm-updater.copy-completed";

TEST(IncrementalBackupTest, RewritesOnlyWhatChangedWhileItsCompletionStampHolds) {
  struct {
    const char* name;
    std::function<void(const fs::path& backup)> tamper;
    bool rewrites_all;
  } cases[] = {
      {"stamp kept", [](const fs::path&) {}, false},
      // A backup from an updater that kept no stamp, or a file system that keeps none.
      {"no stamp", [](const fs::path& backup) { ::removexattr(backup.c_str(), kStampAttribute); }, true},
      // The clock was set back since: ctimes no longer order the changes.
      {"stamp in the future", [](const fs::path& backup) {
         // A seconds.nanoseconds value far past the present clock.
         const std::string later = "99999999999.000000000";
         ::setxattr(backup.c_str(), kStampAttribute, later.data(), later.size(), 0);
       }, true},
      {"garbled stamp", [](const fs::path& backup) {
         ::setxattr(backup.c_str(), kStampAttribute, "yesterday", 9, 0);
       }, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScratchDirectory scratch;
    const auto install = scratch / "install";
    lay_out_game(install, scratch / "outside");
    ASSERT_TRUE(build_backup(install));
    const auto before = inode_identities(install / ".backup");
    row.tamper(install / ".backup");
    // The only change: b.map gets new contents of another length.
    write_file(install / "data/maps/b.map", "map b, patched");
    ASSERT_TRUE(build_backup(install));
    const auto after = inode_identities(install / ".backup");
    // The same set of files before and after.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, identity] : after) {
      // With a valid stamp only b.map gets a new identity; without one every file is rewritten,
      // though the result is the same exact copy.
      const bool rewritten = row.rewrites_all || name == "data/maps/b.map";
      EXPECT_EQ(identity != before.at(name), rewritten) << name;
    }
    EXPECT_EQ(describe_copy(install / ".backup"), describe_copy(install));
  }
}

TEST(IncrementalBackupTest, FinishesWhatAKilledBackupLeft) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_game(install, scratch / "outside");
  ASSERT_TRUE(build_backup(install));
  write_file(install / "data/maps/a.map", "map a, patched", 0640);
  write_file(install / "data/new.pak", "new");
  fs::remove(install / "data/sound.bank");
  // What a backup killed midway leaves: the previous backup moved under staging, one copy cut
  // short (fresh time, part of the bytes), one not made yet, one removal not done yet.
  const auto partial = install / ".staging/.backup.partial";
  fs::create_directories(partial.parent_path());
  fs::rename(install / ".backup", partial);
  // The cut-short copy: fewer bytes, mode 0600 and a fresh modification time, which the rebuild
  // must see as differing and copy again.
  write_file(partial / "data/maps/a.map", "map a,", 0600);
  // Built from the moved copy under staging; a.map, new.pak and the removal of sound.bank must all
  // be finished.
  ASSERT_TRUE(build_backup(install));
  EXPECT_EQ(describe_copy(install / ".backup"), describe_copy(install));
  EXPECT_FALSE(fs::exists(install / ".staging"));
}

// Links and staging count nothing: the full backup needs 1000 + 300 + 50 = 1350 bytes.
TEST(IncrementalBackupTest, SpaceNeededIsWhatDiffersLessTheCopiesItReplaces) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  write_file(install / "big.pak", std::string(1000, 'b'));
  write_file(install / "data/level.dat", std::string(300, 'l'));
  write_file(install / "data/shrunk.dat", std::string(50, 's'));
  fs::create_symlink("big.pak", install / "link");
  write_file(install / ".staging/package.tar.zst", std::string(5000, 'p'));
  auto full = backup_bytes_needed(install);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, 1350u);
  ASSERT_TRUE(build_backup(install));
  // The changes pile up, with no backup built in between: grown 420 - 300 = 120; a new file 120 +
  // 70 = 190; shrunk 50 to 1 adds nothing, so 190; then big.pak's old copy frees nothing, 190 +
  // 1000 = 1190; a partial copy as the only base gives the same 1190; with no base at all, 1000 +
  // 420 + 1 + 70 = 1491.
  struct {
    const char* name;
    std::function<void()> change;
    std::uint64_t needed;
  } cases[] = {
      {"up to date", [] {}, 0},
      {"one file grown", [&] { write_file(install / "data/level.dat", std::string(420, 'L')); }, 120},
      {"a new file as well", [&] { write_file(install / "data/new.dat", std::string(70, 'n')); }, 190},
      {"a file shrunk: no more than before", [&] { write_file(install / "data/shrunk.dat", "s"); }, 190},
      // A copy that another name holds frees nothing when it is replaced.
      {"an old copy linked elsewhere", [&] {
         // A second name for the old copy keeps its blocks in use, so replacing big.pak counts its
         // full 1000 bytes.
         fs::create_hard_link(install / ".backup/big.pak", scratch / "elsewhere");
         write_file(install / "big.pak", std::string(1000, 'B'));
       }, 1190},
      {"no backup, only what a killed one left", [&] {
         // The killed backup's copy under staging serves as the base, so the figure is unchanged.
         fs::create_directories(install / ".staging");
         fs::rename(install / ".backup", install / ".staging/.backup.partial");
       }, 1190},
      {"nothing to start from", [&] { fs::remove_all(install / ".staging/.backup.partial"); }, 1491},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    row.change();
    auto needed = backup_bytes_needed(install);
    ASSERT_TRUE(needed) << needed.error().joined();
    EXPECT_EQ(*needed, row.needed);
  }
}

// Entries outside the protected names are removed, including .Backup, Update-State.json,
// readme-link and updater.log; .backup, .staging and update-state.json stay; the backup is then
// copied in with no exclusions, so its .staging entry lands in the live .staging.
TEST(LayoutTest, RestoreKeepsProtectedEntriesAndRebuildsTheRestFromTheBackup) {
  ScratchDirectory scratch;
  const auto install = scratch / "install";
  lay_out_installation(install, scratch / "outside");
  write_file(install / ".backup/manifest.json", "{\"version\":\"1\"}");
  write_file(install / ".backup/data/maps/a.map", "map a v1", 0644);
  write_file(install / ".backup/.staging/from-backup", "copied: no exclusions on restore");
  write_file(install / "updater.log", "log written after the apply");
  // A link in the backup is restored as a link with the same text.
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
  // With an empty backup, only the protected entries remain.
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
  // The installation is emptied first, and the missing backup shows only when it is listed, so the
  // call fails and the tree ends empty.
  auto restored = restore_installation(scratch / "install", scratch / "install/.backup");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().joined(" | "),
            fmt::format("list {}/install/.backup | No such file or directory", scratch.path().string()));
  EXPECT_EQ(describe_tree(scratch / "install"), "");
}

}  // namespace
}  // namespace bm
