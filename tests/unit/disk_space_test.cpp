// Disk space: free bytes on a real small file system (a tmpfs mounted by the test), the size of a
// tree as the backup copies it, the refusal's message, and the rounding that keeps a shortfall
// visible in it.
#include "platform/disk_space.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "scratch_directory.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

using testing::ScratchDirectory;
using testing::write_file;

// A tmpfs of `size` bytes on a scratch directory; unmounted when the test ends.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t size) {
    auto options = fmt::format("size={}", size);
    mounted_ = ::mount("tmpfs", scratch_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(scratch_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  ScratchDirectory scratch_;
  bool mounted_ = false;
};

constexpr std::uint64_t kMegabyte = 1'000'000;
constexpr std::uint64_t kFileSystemSize = 4 * 1024 * 1024;

TEST(DiskSpaceTest, MeasuresAndRefusesOnASmallFileSystem) {
  SmallFileSystem small(kFileSystemSize);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto empty = free_disk_space(small.path());
  ASSERT_TRUE(empty) << empty.error().joined();
  EXPECT_EQ(*empty, kFileSystemSize);
  write_file(small.path() / "one-megabyte", std::string(1024 * 1024, 'x'));
  // A directory that does not exist yet is measured where it will be created.
  auto staging = small.path() / "install" / ".staging";
  auto after = free_disk_space(staging);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, kFileSystemSize - 1024 * 1024);

  EXPECT_TRUE(require_disk_space(staging, *after));
  auto short_by_one = require_disk_space(staging, *after + 1);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().joined(" | "),
            fmt::format("Not enough disk space in {}: 3.2 MB needed, 3.1 MB free", staging.string()));
  // The exact numbers ride along for machine-readable output, through any wrapping.
  Error wrapped = std::move(short_by_one.error()).wrap("Failed to update");
  EXPECT_EQ(wrapped.space_shortage(), (SpaceShortage{staging.string(), *after + 1, *after}));
  auto space = measure_disk_space(staging, 5 * kMegabyte);
  ASSERT_TRUE(space);
  EXPECT_FALSE(space->is_enough());
  EXPECT_EQ(space->free_bytes, *after);
  EXPECT_EQ(space->needed_bytes, 5 * kMegabyte);
}

TEST(DiskSpaceTest, TreeSizeCountsWhatTheBackupCopies) {
  ScratchDirectory scratch;
  auto root = scratch / "install";
  write_file(root / "Brindlemar", std::string(1000, 'b'));
  write_file(root / "data/level1.pak", std::string(300, 'l'));
  write_file(root / "data/deep/.backup/old", std::string(5000, 'o'));  // excluded at any depth
  write_file(root / ".backup/Brindlemar", std::string(7000, 'o'));
  write_file(root / ".staging/package.tar.zst", std::string(9000, 's'));
  write_file(root / "update-state.json", std::string(20, 'j'));
  write_file(root / "update-state.json.tmp", std::string(30, 't'));   // an ordinary name
  write_file(scratch / "shared/textures", std::string(40, 'x'));
  std::filesystem::create_directory_symlink(scratch / "shared", root / "linked");  // followed
  std::filesystem::create_symlink(root / "Brindlemar", root / "client-link");     // target's size
  auto size = tree_size(root, PROTECTED_NAMES);
  ASSERT_TRUE(size) << size.error().joined();
  EXPECT_EQ(*size, 1000u + 300 + 30 + 40 + 1000);
  auto missing = tree_size(scratch / "missing", PROTECTED_NAMES);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(" | "),
            fmt::format("Failed to list {} | No such file or directory", (scratch / "missing").string()));
}

TEST(DiskSpaceTest, SizesForPeopleRoundTheNeedUpAndTheFreeSpaceDown) {
  struct {
    std::uint64_t bytes;
    const char* up;
    const char* down;
  } cases[] = {
      {0, "0.0 MB", "0.0 MB"},
      {1, "0.1 MB", "0.0 MB"},
      {2'000'000, "2.0 MB", "2.0 MB"},
      {2'000'001, "2.1 MB", "2.0 MB"},
      {999'999'999, "1000.0 MB", "999.9 MB"},
      {1'000'000'000, "1.0 GB", "1.0 GB"},
      {1'234'567'890, "1.3 GB", "1.2 GB"},
      {5'000'000'000'000, "5000.0 GB", "5000.0 GB"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(format_size(row.bytes, Rounding::Up), row.up) << row.bytes;
    EXPECT_EQ(format_size(row.bytes, Rounding::Down), row.down) << row.bytes;
  }
}

}  // namespace
}  // namespace bm
