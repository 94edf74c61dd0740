// The download sidecar (its path rule, reading, exact written bytes) and the console's progress
// line. The transfer itself is exercised end to end against real
// servers (tests/e2e/test_download.py).
#include "download.hpp"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "fs_util.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;


// Each test gets a fresh directory made by mkdtemp under /tmp, removed with everything in it at
// teardown; DownloadMetaFiles and DownloadSpace are aliases of this fixture, so each suite is
// named for its subject.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array; a
    // null return fails setup before dir_ is set.
    char pattern[] = "/tmp/bm-download-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, std::string_view content) {
    fs::path path = dir_ / name;
    // Binary mode lets the exact bytes reach the file unchanged, including the carriage returns
    // and non-UTF-8 bytes of the sidecar cases; the temporary stream flushes and closes at the end
    // of the statement, before anything reads the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// The cases show the rule: only the last extension of the file name is replaced ("package.tar.zst"
// gives "package.tar.download-meta", and a trailing dot counts as an empty extension), while a
// name without one, a name that is only a leading dot, or a dot in a directory name gets the
// suffix appended.
TEST(DownloadMetaTest, SidecarPathReplacesTheExtension) {
  struct {
    const char* destination;
    const char* sidecar;
  } cases[] = {
      {"/i/.staging/brindlemar-1.4.2-linux-x64.tar.zst", "/i/.staging/brindlemar-1.4.2-linux-x64.tar.download-meta"},
      {"/i/assets.bmpak", "/i/assets.download-meta"},
      {"/i/.staging/sub/dir/package", "/i/.staging/sub/dir/package.download-meta"},
      {"/i/.hidden", "/i/.hidden.download-meta"},
      {"/i/name.", "/i/name.download-meta"},
      {"relative.zst", "relative.download-meta"},
      {"/i.d/package", "/i.d/package.download-meta"},
  };
  for (const auto& row : cases) EXPECT_EQ(download_meta_path(row.destination), row.sidecar) << row.destination;
}

using DownloadMetaFiles = TempDir;

// The table pins what is accepted: line one is the digest, taken as is (spaces kept, may be
// empty); line two is an unsigned decimal up to the 64-bit maximum, with at most one leading plus;
// CRLF endings pass but a lone trailing carriage return does not, and any later lines are ignored.
TEST_F(DownloadMetaFiles, ReadsOnlyWellFormedSidecars) {
  struct {
    const char* name;
    std::string_view content;
    std::optional<std::uint64_t> size;  // none: no metadata
    // The default digest; only the two rows about digest handling name another.
    const char* sha256 = "AbC";
  } cases[] = {
      {"as written", "AbC\n42\n", 42},
      {"crlf lines", "AbC\r\n42\r\n", 42},
      {"no final newline", "AbC\n42", 42},
      {"plus sign", "AbC\n+42\n", 42},
      {"largest size", "AbC\n18446744073709551615\n", 18446744073709551615u},
      {"later lines ignored", "AbC\n42\nmore\n", 42},
      {"digest kept as is", " AbC \n7\n", 7, " AbC "},
      {"empty digest", "\n7\n", 7, ""},
      {"empty file", "", std::nullopt},
      {"one line", "AbC\n", std::nullopt},
      {"empty size", "AbC\n\n", std::nullopt},
      {"size past u64", "AbC\n18446744073709551616\n", std::nullopt},
      {"negative size", "AbC\n-1\n", std::nullopt},
      {"size with space", "AbC\n 42\n", std::nullopt},
      {"two signs", "AbC\n++42\n", std::nullopt},
      {"bare carriage return kept", "AbC\n42\r", std::nullopt},
      {"not UTF-8", "A\xff\n42\n", std::nullopt},
  };
  fs::path destination = dir_ / "package.tar.zst";
  for (const auto& row : cases) {
    // Every row rewrites the same sidecar before reading, so each case sees only its own content;
    // the name follows the sidecar rule for "package.tar.zst".
    write("package.tar.download-meta", row.content);
    auto meta = read_download_meta(destination);
    // ASSERT, so a row whose parse result is wrong stops the test before the optional is
    // dereferenced.
    ASSERT_EQ(meta.has_value(), row.size.has_value()) << row.name;
    if (!meta) continue;
    EXPECT_EQ(meta->sha256, row.sha256) << row.name;
    EXPECT_EQ(meta->size, *row.size) << row.name;
  }
  // With no sidecar at all the reader returns no metadata.
  fs::remove(dir_ / "package.tar.download-meta");
  EXPECT_FALSE(read_download_meta(destination));
}

TEST_F(DownloadMetaFiles, WritesTwoLinesReplacingAnyOldSidecar) {
  fs::path destination = dir_ / "assets.bmpak";
  // The old content is longer than the new, so the exact match below shows the old bytes are gone,
  // not overwritten in part.
  write("assets.download-meta", "a much longer old sidecar that must not survive\n1\n2\n");
  ASSERT_TRUE(write_download_meta(destination, {"ABCdef", 18446744073709551615u}));
  EXPECT_EQ(read_text_file(dir_ / "assets.download-meta"), "ABCdef\n18446744073709551615\n");

  remove_download_meta(destination);
  EXPECT_FALSE(fs::exists(dir_ / "assets.download-meta"));
  // Removing an absent sidecar has to complete quietly; the call returns nothing to check.
  remove_download_meta(destination);  // already gone: nothing to report

  // A missing parent directory gives a two-message chain, outermost first: the context line, then
  // the system's error text.
  EXPECT_EQ(write_download_meta(dir_ / "missing" / "x.zst", {"a", 1}).error().chain(),
            (std::vector<std::string>{"Failed to write download metadata", "No such file or directory"}));
}

using DownloadSpace = TempDir;

// Each row uses its own subdirectory, so earlier rows leave nothing behind for later ones. The
// result is the needed size less the bytes on disk, floored at zero: 1000 - 300 = 700, and a
// 1500-byte file gives 0.
TEST_F(DownloadSpace, BytesStillToDownloadCountWhatIsAlreadyThere) {
  // A file already there is continued or deleted first: its bytes are space the download can use.
  struct {
    const char* name;
    std::optional<std::string> on_disk;
    std::uint64_t expected;
  } cases[] = {
      {"nothing there", std::nullopt, 1000},
      {"a partial file", std::string(300, 'p'), 700},
      {"a complete file", std::string(1000, 'c'), 0},
      {"a longer file", std::string(1500, 'l'), 0},
  };
  for (const auto& row : cases) {
    fs::path destination = dir_ / row.name / "package.tar.zst";
    if (row.on_disk) {
      fs::create_directories(destination.parent_path());
      std::ofstream(destination, std::ios::binary) << *row.on_disk;
    }
    EXPECT_EQ(bytes_still_to_download(destination, 1000), row.expected) << row.name;
  }
}

TEST(ConsoleProgressTest, OneDecimalPercentAfterCarriageReturn) {
  testing::internal::CaptureStdout();
  auto package = console_progress("Downloading", false);
  package(0.0);
  package(0.42);
  package(1.0 / 3.0);
  package(1.0);
  // 0.9999 prints as 100.0%, so the percentage is rounded to one decimal, not truncated; every
  // update starts with a carriage return and none ends with a newline, so the line is redrawn in
  // place.
  console_progress("Downloading assets", false)(0.9999);
  // With true as the second argument nothing is written: the captured text ends with the previous
  // call.
  console_progress("Downloading", true)(0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\rDownloading: 0.0%\rDownloading: 42.0%\rDownloading: 33.3%\rDownloading: 100.0%"
            "\rDownloading assets: 100.0%");
}

}  // namespace
}  // namespace bm
