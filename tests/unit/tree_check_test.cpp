// The check of an installation against its file list, on real trees: one table row per way a tree
// can differ (edited, resized, deleted, chmodded, retargeted, replaced by another type, reached
// only through a link), the names the check leaves alone, the order of a large list checked on
// several threads, and the texts the console prints.
#include "delta/tree_check.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch_directory.hpp"
#include "sha256.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

using delta::EntryType;
using delta::FileEntry;
using delta::FileList;
using testing::ScratchDirectory;
using testing::write_file;

// Hex SHA-256 of the text, as a file entry stores it.
std::string digest_of(std::string_view text) {
  auto hasher = Sha256::create();
  hasher->update(text);
  return hasher->finish_hex();
}

// Size and digest come from the content, so an entry and a file written with the same text agree.
FileEntry file_entry(std::string path, std::string_view content, std::uint32_t mode = 0644) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.mode = mode;
  entry.size = content.size();
  entry.sha256 = digest_of(content);
  return entry;
}
// A directory entry carries mode 0755 and no size or digest.
FileEntry directory_entry(std::string path) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::Directory;
  entry.mode = 0755;
  return entry;
}
// The link target is stored as given, relative to the link's folder.
FileEntry link_entry(std::string path, std::string target) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::Link;
  entry.link_target = std::move(target);
  return entry;
}

// The version as published: its list, and the same tree laid out on disk.
FileList published_list() {
  FileList list;
  list.version = "1.0.0";
  list.entries = {
      file_entry("Brindlemar", "client", 0755),
      directory_entry("data"),
      file_entry("data/a.bin", "alpha"),
      file_entry("data/empty.bin", ""),
      directory_entry("data/sub"),
      file_entry("data/sub/c.bin", "gamma"),
      link_entry("current", "data/a.bin"),
  };
  return list;
}

// The data and data/sub folders appear because their files are written; the link is relative, as
// listed.
void lay_out(const fs::path& root) {
  write_file(root / "Brindlemar", "client", 0755);
  write_file(root / "data/a.bin", "alpha");
  write_file(root / "data/empty.bin", "");
  write_file(root / "data/sub/c.bin", "gamma");
  fs::create_symlink("data/a.bin", root / "current");
}

using Mutation = std::function<void(const fs::path& root, const fs::path& outside)>;

// `mutate` gets the installation root and a separate scratch folder outside it for link targets.
struct Case {
  const char* name;
  Mutation mutate;
  std::vector<std::string> expected;  // describe() of each difference, in list order
};

// Unknown extra files are never reported. A same-size edit shows only "Modified", while a size
// change adds the sizes. Mode is reported before content for the same entry, and a type change is
// reported instead of content or target.
const Case kCases[] = {
    {"untouched", [](auto&, auto&) {}, {}},
    {"same-size edit", [](auto& root, auto&) { write_file(root / "data/a.bin", "ALPHA"); },
     {"Modified: data/a.bin"}},
    {"grown file", [](auto& root, auto&) { write_file(root / "data/empty.bin", "x"); },
     {"Modified: data/empty.bin (size 1 bytes, expected 0)"}},
    {"deleted file", [](auto& root, auto&) { fs::remove(root / "data/sub/c.bin"); },
     {"Missing: data/sub/c.bin"}},
    {"chmod", [](auto& root, auto&) { ::chmod((root / "Brindlemar").c_str(), 0644); },
     {"Wrong mode: Brindlemar (expected 0755, found 0644)"}},
    {"chmod and edit",
     [](auto& root, auto&) { write_file(root / "data/a.bin", "alphabet", 0600); },
     {"Wrong mode: data/a.bin (expected 0644, found 0600)",
      "Modified: data/a.bin (size 8 bytes, expected 5)"}},
    {"link retargeted",
     [](auto& root, auto&) {
       // The old link is removed first, since create_symlink does not replace an existing name.
       fs::remove(root / "current");
       fs::create_symlink("data/sub/c.bin", root / "current");
     },
     {"Wrong link target: current (expected data/a.bin, found data/sub/c.bin)"}},
    {"link replaced by its target's content",
     [](auto& root, auto&) {
       fs::remove(root / "current");
       write_file(root / "current", "alpha");
     },
     {"Wrong type: current (expected link, found file)"}},
    {"file replaced by a link to the same content",
     [](auto& root, auto& outside) {
       // The same content lies outside the installation, so only the type differs and links are
       // not followed.
       write_file(outside / "a.bin", "alpha");
       fs::remove(root / "data/a.bin");
       fs::create_symlink(outside / "a.bin", root / "data/a.bin");
     },
     {"Wrong type: data/a.bin (expected file, found link)"}},
    {"file replaced by a directory",
     [](auto& root, auto&) {
       fs::remove(root / "data/empty.bin");
       fs::create_directory(root / "data/empty.bin");
     },
     {"Wrong type: data/empty.bin (expected file, found directory)"}},
    // The link leads to an identical copy: the check never follows it, so the file is not there.
    {"directory replaced by a link",
     [](auto& root, auto& outside) {
       write_file(outside / "sub/c.bin", "gamma");
       fs::remove_all(root / "data/sub");
       fs::create_directory_symlink(outside / "sub", root / "data/sub");
     },
     {"Wrong type: data/sub (expected directory, found link)", "Missing: data/sub/c.bin"}},
    {"directory removed", [](auto& root, auto&) { fs::remove_all(root / "data"); },
     {"Missing: data", "Missing: data/a.bin", "Missing: data/empty.bin", "Missing: data/sub",
      "Missing: data/sub/c.bin"}},
    {"file unknown to the list", [](auto& root, auto&) { write_file(root / "data/screenshot.png", "x"); }, {}},
};

// Each row of kCases runs as its own test.
class TreeCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(TreeCheckTest, ReportsEachDifferenceInListOrder) {
  ScratchDirectory install, outside;
  lay_out(install.path());
  GetParam().mutate(install.path(), outside.path());
  // An error result means the check itself could not run; differences are a success value.
  auto differences = check_tree(install.path(), published_list());
  ASSERT_TRUE(differences) << differences.error().report();
  std::vector<std::string> described;
  for (const Difference& difference : *differences) described.push_back(describe(difference));
  EXPECT_EQ(described, GetParam().expected);
}

// Test names allow only letters, digits and underscores, so "same-size edit" becomes
// "same_size_edit".
INSTANTIATE_TEST_SUITE_P(Trees, TreeCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// What the updater writes itself differs from any list by design; what the backup and staging
// hold is not the installation.
TEST(TreeCheck, LeavesTheUpdatersOwnNamesAlone) {
  ScratchDirectory install;
  lay_out(install.path());
  FileList list = published_list();
  // Top-level updater files, and .staging or .backup trees at any depth, are skipped.
  for (const char* path : {"manifest.json", "bm-files.json", "update-state.json", "updater.log",
                           "assets.bmpak", ".staging/pkg.tar.zst", ".backup/Brindlemar",
                           "data/.backup/old"}) {
    list.entries.push_back(file_entry(path, "as published"));
    EXPECT_FALSE(is_checked_path(path)) << path;
  }
  // A manifest.json with other content changes nothing, since that name is not checked.
  write_file(install / "manifest.json", "{}");
  // Matching is exact and rooted: the same name in a subfolder, a longer name with the same start,
  // and a different case are all checked.
  for (const char* path : {"data/manifest.json", "assets.bmpak.d/x", "Update-State.json"}) {
    EXPECT_TRUE(is_checked_path(path)) << path;
  }
  auto differences = check_tree(install.path(), list);
  ASSERT_TRUE(differences) << differences.error().report();
  // No differences, although each added entry is either missing or differs.
  EXPECT_EQ(*differences, std::vector<Difference>{});
}

// Enough files that every worker thread takes many: the result still follows the list, and the
// last progress report accounts for every listed byte, found or not.
TEST(TreeCheck, ManyFilesKeepTheListOrderAndProgressReachesTheTotal) {
  ScratchDirectory install;
  FileList list;
  std::vector<Difference> expected;
  std::uint64_t total = 0;
  // Files are 1000 + 37 × index bytes. Indexes with remainder 3 mod 7 are missing; those with
  // remainder 5 mod 11 get the same size with a changed last byte. Index 38 meets both and is only
  // Missing, because of the continue.
  for (int index = 0; index < 300; ++index) {
    const std::string path = fmt::format("data/file{:03}.bin", index);
    const std::string content(std::size_t(1000 + index * 37), char('a' + index % 26));
    list.entries.push_back(file_entry(path, content));
    total += content.size();
    if (index % 7 == 3) {
      // An empty detail: the same-size edits report no sizes.
      expected.push_back({DifferenceKind::Missing, path, ""});
      continue;
    }
    std::string written = content;
    if (index % 11 == 5) {
      written.back() = '!';
      expected.push_back({DifferenceKind::Modified, path, ""});
    }
    write_file(install / path, written);
  }
  CheckProgress last;
  // The callback keeps only the last report.
  auto differences = check_tree(install.path(), list, [&last](const CheckProgress& p) { last = p; });
  ASSERT_TRUE(differences) << differences.error().report();
  EXPECT_EQ(*differences, expected);
  EXPECT_EQ(last.bytes_total, total);
  // The bytes of missing files still count as done, so the last report reaches the total.
  EXPECT_EQ(last.bytes_done, total);
}

// Failing to open the root gives an error chain: the message with the path, then the system's
// cause.
TEST(TreeCheck, AnInstallationThatCannotBeOpenedIsAnError) {
  ScratchDirectory scratch;
  auto differences = check_tree(scratch / "nowhere", published_list());
  ASSERT_FALSE(differences);
  EXPECT_EQ(differences.error().chain(),
            (std::vector<std::string>{
                fmt::format("Failed to open installation directory {}", (scratch / "nowhere").string()),
                "No such file or directory"}));
}

}  // namespace
}  // namespace bm
