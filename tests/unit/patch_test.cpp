// The patch codec: a table of old/new pairs made and applied back (edits, shifted data, empty
// files, several segments, old larger and smaller than new), the patches refused (corrupt, cut,
// with bytes after the end, against another base, another size), and the real zstd tool reading a
// one-segment patch with the old file as its prefix.
#include "delta/patch.hpp"

#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "scratch_directory.hpp"
#include "sha256.hpp"

namespace bm::delta {
namespace {

using testing::ScratchDirectory;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = char(generator() & 0xff);
  return bytes;
}

std::string edited(std::string bytes, std::size_t step) {
  for (std::size_t at = step / 2; at < bytes.size(); at += step) bytes[at] = char(~bytes[at]);
  return bytes;
}

FileDescriptor open_file(const std::filesystem::path& path, int flags = O_RDONLY) {
  return FileDescriptor(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

Result<std::string> make(const ScratchDirectory& scratch, std::string_view old_bytes,
                         std::string_view new_bytes, const PatchParameters& parameters) {
  testing::write_file(scratch / "old", old_bytes);
  testing::write_file(scratch / "new", new_bytes);
  std::string patch;
  auto made = make_patch(open_file(scratch / "old").get(), open_file(scratch / "new").get(),
                         parameters, 3, [&](std::span<const char> bytes) -> Result<void> {
                           patch.append(bytes.data(), bytes.size());
                           return {};
                         });
  if (!made) return std::unexpected(made.error());
  return patch;
}

// Applies `patch` to scratch/old, handing it over in small pieces; the rebuilt file is scratch/out.
Result<std::string> apply(const ScratchDirectory& scratch, std::string_view patch,
                          const PatchParameters& parameters, std::uint64_t expected_size) {
  std::size_t offset = 0;
  PatchSource source = [&]() -> Result<std::span<const char>> {
    std::size_t size = std::min<std::size_t>(777, patch.size() - offset);
    std::span<const char> piece(patch.data() + offset, size);
    offset += size;
    return piece;
  };
  FileDescriptor out = open_file(scratch / "out", O_WRONLY | O_CREAT | O_TRUNC);
  return apply_patch(open_file(scratch / "old").get(), parameters, source, out.get(), expected_size);
}

std::string digest_of(std::string_view bytes) {
  auto hasher = Sha256::create();
  hasher->update(bytes);
  return hasher->finish_hex();
}

constexpr PatchParameters kSmall{.segment_bytes = 64 << 10, .margin_bytes = 16 << 10};

TEST(PatchTest, RebuildsTheNewFile) {
  std::string base = random_bytes(300'000, 1);
  std::string shifted = base.substr(0, 10'000) + random_bytes(3'000, 2) + base.substr(10'000);
  struct {
    const char* name;
    std::string old_bytes, new_bytes;
    PatchParameters parameters;
    // A patch that ignored the old file would be about new_bytes' size. Data moved further than
    // the margin is beyond a segment's prefix, so the shifts here stay within it.
    std::size_t largest_patch;
  } cases[] = {
      {"edits over several segments", base, edited(base, 50'000), kSmall, 4'000},
      {"inserted bytes shift the rest", base, shifted, kSmall, 8'000},
      {"one segment, default parameters", base, edited(base, 100'000), {}, 2'000},
      {"old larger than new", base, base.substr(10'000, 150'000), kSmall, 2'000},
      {"old smaller than new", base.substr(0, 100'000), base + base.substr(0, 1000), kSmall, 210'000},
      {"empty old", "", random_bytes(100'000, 3), kSmall, 110'000},
      {"empty new", base, "", kSmall, 100},
      {"both empty", "", "", kSmall, 100},
      {"segment plus one byte", base.substr(0, 65'537), base.substr(1, 65'537), kSmall, 2'000},
  };
  for (const auto& row : cases) {
    ScratchDirectory scratch;
    auto patch = make(scratch, row.old_bytes, row.new_bytes, row.parameters);
    ASSERT_TRUE(patch) << row.name << ": " << patch.error().joined();
    EXPECT_LE(patch->size(), row.largest_patch) << row.name;
    auto digest = apply(scratch, *patch, row.parameters, row.new_bytes.size());
    ASSERT_TRUE(digest) << row.name << ": " << digest.error().joined();
    EXPECT_EQ(*digest, digest_of(row.new_bytes)) << row.name;
    EXPECT_TRUE(testing::read_file(scratch / "out") == row.new_bytes) << row.name;
  }
}

TEST(PatchTest, RefusesBadPatches) {
  std::string old_bytes = random_bytes(200'000, 4);
  std::string new_bytes = edited(old_bytes, 30'000);
  ScratchDirectory scratch;
  auto made = make(scratch, old_bytes, new_bytes, kSmall);
  ASSERT_TRUE(made) << made.error().joined();
  std::string patch = *made;
  std::string flipped = patch;
  flipped.back() = char(~flipped.back());  // the last frame's checksum
  PatchParameters huge{.segment_bytes = kMaxSegmentBytes + 1, .margin_bytes = 0};
  std::string bounds = fmt::format(
      "Patch parameters out of bounds: segment {} bytes (1 to {}), margin 0 bytes (up to {})",
      kMaxSegmentBytes + 1, kMaxSegmentBytes, kMaxMarginBytes);
  struct {
    const char* name;
    std::string patch;
    PatchParameters parameters;
    std::uint64_t expected_size;
    std::string error;
  } cases[] = {
      {"corrupt", flipped, kSmall, new_bytes.size(),
       "Corrupt patch in segment 3: Restored data doesn't match checksum"},
      {"truncated", patch.substr(0, patch.size() - 10), kSmall, new_bytes.size(),
       "Patch ends inside segment 3"},
      {"bytes after the end", patch + "x", kSmall, new_bytes.size(),
       "Patch has bytes after its last segment"},
      {"one byte short", patch, kSmall, new_bytes.size() - 1,
       "Corrupt patch in segment 3: Destination buffer is too small"},
      {"one byte more", patch, kSmall, new_bytes.size() + 1,
       "Patch segment 3 gives 3392 bytes, expected 3393"},
      {"a segment more", patch, kSmall, new_bytes.size() + 70'000,
       "Patch segment 3 gives 3392 bytes, expected 65536"},
      {"other parameters", patch, {.segment_bytes = 32 << 10, .margin_bytes = 16 << 10},
       new_bytes.size(), "Corrupt patch in segment 0: Destination buffer is too small"},
      {"segment beyond the bound", patch, huge, new_bytes.size(), bounds},
      {"empty segment", patch, {.segment_bytes = 0, .margin_bytes = 0}, new_bytes.size(),
       fmt::format("Patch parameters out of bounds: segment 0 bytes (1 to {}), margin 0 bytes (up to {})",
                   kMaxSegmentBytes, kMaxMarginBytes)},
  };
  for (const auto& row : cases) {
    auto digest = apply(scratch, row.patch, row.parameters, row.expected_size);
    ASSERT_FALSE(digest) << row.name;
    EXPECT_EQ(digest.error().joined(), row.error) << row.name;
  }
  // A frame that asks for a window larger than the accepted parameters need (here made by the
  // zstd tool from a pipe, so with a window descriptor instead of its content size) is refused
  // before anything is allocated for it.
  std::string command = fmt::format("head -c 1000 /dev/zero | zstd -q --long=27 -c > {}",
                                    (scratch / "wide.zst").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto refused = apply(scratch, testing::read_file(scratch / "wide.zst"), kSmall, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "Corrupt patch in segment 0: Frame requires too much memory for decoding");
  // Against another base the frames decode to other bytes, which their checksums catch.
  testing::write_file(scratch / "old", edited(old_bytes, 7'000));
  auto other_base = apply(scratch, patch, kSmall, new_bytes.size());
  ASSERT_FALSE(other_base);
  EXPECT_EQ(other_base.error().joined(), "Corrupt patch in segment 0: Restored data doesn't match checksum");
}

TEST(PatchTest, TheZstdToolAppliesAOneSegmentPatch) {
  ScratchDirectory scratch;
  std::string old_bytes = random_bytes(500'000, 5);
  std::string new_bytes = old_bytes.substr(0, 200'000) + "inserted" + edited(old_bytes.substr(200'000), 60'000);
  auto patch = make(scratch, old_bytes, new_bytes, {});
  ASSERT_TRUE(patch) << patch.error().joined();
  testing::write_file(scratch / "patch.zst", *patch);
  std::string command = fmt::format("zstd -q -d --patch-from={} {} -o {}", (scratch / "old").string(),
                                    (scratch / "patch.zst").string(), (scratch / "zstd-out").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(testing::read_file(scratch / "zstd-out") == new_bytes);
}

}  // namespace
}  // namespace bm::delta
