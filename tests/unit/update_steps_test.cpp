// The update steps shared by the console flow and the window worker: the installed version and tool
// type, the package choice, the Downloading record, the backup, and the asset bundle decision.
#include "update/steps.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "scratch_directory.hpp"
#include "state/layout.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

using Scratch = testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// Every file below `root` with its contents; directories as "/".
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to `root`, so two trees compare equal wherever their scratch
  // directories live, and the ordered map gives a stable order to compare in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).string();
    entries[name] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return entries;
}

// The log lines written while `body` runs, without their time stamps.
template <class Body>
std::vector<std::string> logged_messages(Body body) {
  ::setenv("NO_COLOR", "1", 1);
  // NO_COLOR is set just before this so the captured lines hold no colour escape codes for the
  // expected strings to match.
  log::init_console_logging(false);
  ::testing::internal::CaptureStdout();
  // Stdout is captured only while `body` runs, so nothing logged before or after ends up in the
  // result.
  body();
  std::string output = ::testing::internal::GetCapturedStdout();
  // Logging is reset after each capture, so every call to logged_messages starts from its own
  // init.
  log::reset_logging();
  std::vector<std::string> lines;
  // Empty output runs the loop zero times and gives no lines, which is what the silent cases check
  // for.
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    // Only the text up to the first space, the time stamp, is dropped, which is why every expected
    // line starts with a space before its level.
    lines.push_back(line.substr(line.find(' ') + 1));
    start = end + 1;
  }
  return lines;
}

// Version 1.4.2, channel and build number are fixed and only the files array varies, so the rows
// of a table differ in their packages alone.
std::string manifest_with_files(const std::string& files) {
  return R"({"version": "1.4.2", "channel": "prod", "build_number": 57, "published_at": "x", "files": [)" +
         files + "]}";
}

// A missing local manifest is the fresh-install case: version "0.0.0", tool type not matching, and
// no log line at all, unlike the wrong-tool-type warning below.
TEST(ReadInstalledVersionTest, WithoutALocalManifestSilentlyNothingIsInstalled) {
  Scratch install;
  std::vector<std::string> lines = logged_messages([&] {
    auto installed = read_installed_version(install.path(), log::kMain);
    ASSERT_TRUE(installed) << installed.error().joined();
    EXPECT_EQ(installed->version, "0.0.0");
    EXPECT_FALSE(installed->tool_type_matches);
  });
  EXPECT_TRUE(lines.empty());
}

// Going by the rows, an entry matches only on platform linux-x64, without "available": false, with
// a url that starts with the lower-case "brindlemar-" and holds neither "zodizidu" nor "gm"; the
// "second entry" row shows any entry in the list can be the match.
TEST(ReadInstalledVersionTest, ToolTypeNeedsAnAvailableLinuxPlayerPackage) {
  const std::string player = R"("url": "brindlemar-1.4.2-linux-x64.tar.zst")";
  struct {
    const char* name;
    std::string files;
    bool matches;
  } cases[] = {
      {"player package", R"({"platform": "linux-x64", )" + player + "}", true},
      {"second entry", R"({"platform": "windows-x64", )" + player + R"(}, {"platform": "linux-x64", )" +
                           player + "}", true},
      {"no files", "", false},
      {"unavailable", R"({"platform": "linux-x64", "available": false, )" + player + "}", false},
      {"no url", R"({"platform": "linux-x64"})", false},
      {"other platform", R"({"platform": "linux-arm64", )" + player + "}", false},
      {"zodizidu", R"({"platform": "linux-x64", "url": "brindlemar-zodizidu-1.4.2.tar.zst"})", false},
      {"gm anywhere", R"({"platform": "linux-x64", "url": "brindlemar-1.4.2-gm.tar.zst"})", false},
      {"not brindlemar-", R"({"platform": "linux-x64", "url": "Brindlemar-1.4.2.tar.zst"})", false},
  };
  // Each row gets a fresh scratch installation, so no row reads a manifest left by another.
  for (const auto& row : cases) {
    Scratch install;
    write_file(local_manifest_path(install.path()), manifest_with_files(row.files));
    std::vector<std::string> lines = logged_messages([&] {
      auto installed = read_installed_version(install.path(), log::kMain);
      ASSERT_TRUE(installed) << row.name << ": " << installed.error().joined();
      EXPECT_EQ(installed->version, "1.4.2") << row.name;
      EXPECT_EQ(installed->tool_type_matches, row.matches) << row.name;
    });
    // A mismatch adds exactly one WARN line naming the installed version; a match logs nothing.
    std::vector<std::string> expected;
    if (!row.matches) {
      expected.push_back(" WARN Local manifest version 1.4.2 has wrong tool type packages (expected "
                         "player), forcing re-download");
    }
    EXPECT_EQ(lines, expected) << row.name;
  }
}

// Errors from reading and parsing the local manifest come back as they are, not wrapped in extra
// context.
TEST(ReadInstalledVersionTest, ReadAndParseErrorsComeBackUnchanged) {
  Scratch install;
  // A directory at the manifest path makes the read itself fail, with the system's "Is a
  // directory" text.
  fs::create_directories(local_manifest_path(install.path()));
  auto unreadable = read_installed_version(install.path(), log::kMain);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), Error("Is a directory"));

  // The directory goes first so write_file can put a file at the same path.
  fs::remove(local_manifest_path(install.path()));
  // This text lacks the fields manifest_with_files supplies; comparing with parse_manifest's own
  // error keeps the test independent of its wording.
  const std::string broken = R"({"version": "1.0"})";
  write_file(local_manifest_path(install.path()), broken);
  auto unparsable = read_installed_version(install.path(), log::kMain);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), parse_manifest(broken).error());
}

// The rows show the order of checks: a missing sha256 is reported before a missing size_bytes, and
// the url is checked only once both are present; a url with a subdirectory such as "v2/a.tar.zst"
// is accepted.
TEST(ChoosePackageTest, DigestSizeAndAPlainRelativeUrlAreRequired) {
  const std::string digest = R"("sha256": "ab12")";
  struct {
    const char* name;
    std::string files;
    Result<ChosenPackage> expected;
  } cases[] = {
      {"none", R"({"platform": "linux-x64", "available": false, "url": "a.tar.zst"})",
       fail("No package available for platform: linux-x64")},
      {"no digest, no size", R"({"platform": "linux-x64", "url": "a.tar.zst"})",
       fail("Missing sha256 in manifest")},
      {"no size", R"({"platform": "linux-x64", "url": "a.tar.zst", )" + digest + "}",
       fail("Missing size_bytes in manifest")},
      {"parent segment", R"({"platform": "linux-x64", "url": "../a.tar.zst", "size_bytes": 5, )" + digest + "}",
       fail("Package url must be a relative path without empty, '.' or '..' segments: ../a.tar.zst")},
      {"absolute", R"({"platform": "linux-x64", "url": "/tmp/a.tar.zst", "size_bytes": 5, )" + digest + "}",
       fail("Package url must be a relative path without empty, '.' or '..' segments: /tmp/a.tar.zst")},
      {"empty segment", R"({"platform": "linux-x64", "url": "x//a.tar.zst", "size_bytes": 5, )" + digest + "}",
       fail("Package url must be a relative path without empty, '.' or '..' segments: x//a.tar.zst")},
      {"chosen", R"({"platform": "linux-x64", "url": "v2/a.tar.zst", "size_bytes": 5, )" + digest + "}",
       ChosenPackage{"v2/a.tar.zst", "ab12", 5, std::nullopt}},
      {"with unpacked size", R"({"platform": "linux-x64", "url": "a.tar.zst", "size_bytes": 5, "unpacked_size_bytes": 9, )" + digest + "}",
       ChosenPackage{"a.tar.zst", "ab12", 5, 9}},
  };
  for (const auto& row : cases) {
    auto manifest = parse_manifest(manifest_with_files(row.files));
    ASSERT_TRUE(manifest) << row.name << ": " << manifest.error().joined();
    // The second argument is the error text returned when no available linux-x64 package exists,
    // as the "none" row shows.
    auto chosen = choose_package(*manifest, "No package available for platform: linux-x64");
    // Presence is compared first, so the branch below reads only the side that holds a value.
    ASSERT_EQ(chosen.has_value(), row.expected.has_value()) << row.name;
    if (chosen) {
      EXPECT_EQ(chosen->url, row.expected->url) << row.name;
      EXPECT_EQ(chosen->sha256, row.expected->sha256) << row.name;
      EXPECT_EQ(chosen->size_bytes, row.expected->size_bytes) << row.name;
      EXPECT_EQ(chosen->unpacked_size_bytes, row.expected->unpacked_size_bytes) << row.name;
    } else {
      EXPECT_EQ(chosen.error(), row.expected.error()) << row.name;
    }
  }
}

// Equal version strings give UpToDate only when the tool type matches and Redownload otherwise;
// any other remote version gives Update, older ones and the fresh-install "0.0.0" included.
TEST(DecideUpdateTest, SameVersionIsUpToDateOnlyWithTheRightToolType) {
  struct {
    const char* remote;
    const char* installed;
    bool tool_type_matches;
    UpdateDecision expected;
  } cases[] = {
      {"1.0", "1.0", true, UpdateDecision::UpToDate},
      {"1.0", "1.0", false, UpdateDecision::Redownload},
      {"2.0", "1.0", true, UpdateDecision::Update},
      {"1.0", "2.0", true, UpdateDecision::Update},  // any other version, older ones too
      {"1.0", "0.0.0", false, UpdateDecision::Update},
  };
  for (const auto& row : cases) {
    // Only the version is set on the remote manifest, which is all these rows need.
    Manifest remote;
    remote.version = row.remote;
    EXPECT_EQ(decide_update(remote, InstalledVersion{row.installed, row.tool_type_matches}), row.expected)
        << row.remote << " over " << row.installed;
  }
}

// record_download_start changes the passed state in place and writes it to the state file.
TEST(RecordDownloadStartTest, SavesDownloadingWithBothVersions) {
  Scratch install;
  UpdateState state;
  state.status = UpdateStatus::Pending;
  state.startup_attempts = 2;
  state.error = "earlier";
  ASSERT_TRUE(record_download_start(state, state_path(install.path()), "2.0", "1.0"));
  // `expected` is copied after the call, so the checks show the three fields set and that the
  // saved file equals the in-memory state.
  UpdateState expected = state;
  expected.status = UpdateStatus::Downloading;
  expected.new_version = "2.0";
  expected.old_version = "1.0";
  EXPECT_EQ(state, expected);
  auto loaded = load_state(state_path(install.path()));
  ASSERT_TRUE(loaded) << loaded.error().joined();
  EXPECT_EQ(*loaded, expected);
}

// The installation holds every kind of entry: ordinary files, a nested ".staging",
// update-state.json, a top-level ".staging" and an old ".backup".
TEST(TakeBackupTest, ReplacesTheOldBackupWithTheInstallationWithoutProtectedNames) {
  Scratch install;
  write_file(install.path() / "Brindlemar", "client");
  write_file(install.path() / "data" / "a.dat", "a");
  write_file(install.path() / "data" / ".staging" / "x", "protected at depth");
  write_file(install.path() / "update-state.json", "{}");
  write_file(install.path() / ".staging" / "pkg.tar.zst", "package");
  write_file(install.path() / ".backup" / "stale", "from the update before");
  // The old backup stays whole until the new one is complete and takes its place.
  bool old_backup_kept_when_announced = false;
  // The callback sets the flag only if it runs, so a true result also proves take_backup called
  // it.
  ASSERT_TRUE(take_backup(install.path(), [&] {
    old_backup_kept_when_announced = fs::exists(backup_dir(install.path()) / "stale");
  }));
  EXPECT_TRUE(old_backup_kept_when_announced);
  // The expected tree holds no update-state.json, ".staging" at either depth, or the old "stale"
  // file, while "data" is kept as a directory.
  EXPECT_EQ(tree(backup_dir(install.path())),
            (std::map<std::string, std::string>{{"Brindlemar", "client"}, {"data", "/"}, {"data/a.dat", "a"}}));
}

// A bundle needs url, sha256 and size; here the size is missing, so update_asset_bundle succeeds
// without calling a hook or creating a file.
TEST(UpdateAssetBundleTest, WithoutAllThreeFieldsThereIsNoBundle) {
  Scratch install;
  Manifest manifest;
  manifest.asset_url = "assets.bmpak";
  manifest.asset_sha256 = std::string(64, 'a');
  int hooks_called = 0;
  // The three given hooks share one counter; the third member is left empty.
  AssetBundleHooks hooks{[&] { ++hooks_called; }, [&] { ++hooks_called; }, {}, [&] { ++hooks_called; }};
  std::vector<std::string> lines = logged_messages([&] {
    EXPECT_TRUE(update_asset_bundle(manifest, "dev", install.path(), log::kGui, hooks));
  });
  EXPECT_EQ(lines, std::vector<std::string>{" INFO No standalone asset bundle in manifest (legacy bundled mode)"});
  EXPECT_EQ(hooks_called, 0);
  EXPECT_FALSE(fs::exists(asset_bundle_path(install.path())));
}

TEST(UpdateAssetBundleTest, AVerifiedBundleIsKept) {
  Scratch install;
  write_file(asset_bundle_path(install.path()), "abc");
  Manifest manifest;
  manifest.asset_url = "bundles/assets-2.bmpak";
  // SHA-256 of "abc", in upper case: digests compare without regard to case.
  manifest.asset_sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Three is the length of "abc", so size and digest both agree with the file on disk.
  manifest.asset_size_bytes = 3;
  std::vector<std::string> calls;
  AssetBundleHooks hooks{[&] { calls.push_back("already_current"); },
                         [&] { calls.push_back("download_starting"); }, {},
                         [&] { calls.push_back("download_finished"); }};
  std::vector<std::string> lines = logged_messages([&] {
    auto result = update_asset_bundle(manifest, "dev", install.path(), log::kMain, hooks);
    EXPECT_TRUE(result) << result.error().joined();
  });
  // The log names the local file assets.bmpak, not the manifest's url.
  EXPECT_EQ(lines, std::vector<std::string>{" INFO assets.bmpak already up to date (hash matches)"});
  // Only the already_current hook runs, and the file on disk is left untouched.
  EXPECT_EQ(calls, std::vector<std::string>{"already_current"});
  EXPECT_EQ(read_file(asset_bundle_path(install.path())), "abc");
}

}  // namespace
}  // namespace bm
