// The delta path's choices: when an update takes a delta instead of the full package, and which
// paths a delta description may name.
#include "update/delta.hpp"

#include <gtest/gtest.h>

#include "scratch_directory.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

using Scratch = testing::ScratchDirectory;

// A single linux-x64 package of 1000 bytes that offers the given deltas; in these tests
// choose_package picks this entry.
Manifest manifest_offering(std::vector<DeltaInfo> deltas) {
  Manifest manifest;
  manifest.version = "2.0.0";
  manifest.channel = "dev";
  FileInfo entry;
  entry.platform = "linux-x64";
  entry.url = "brindlemar-2.0.0-linux-x64.tar.zst";
  entry.sha256 = "ab";
  entry.size_bytes = 1000;
  entry.deltas = std::move(deltas);
  manifest.files.push_back(entry);
  return manifest;
}

// By default a delta has a plain relative URL and a size of 100, well below the package's 1000.
DeltaInfo delta_from(std::string from, std::string url = "d.delta.tar.zst", std::uint64_t size = 100) {
  return DeltaInfo{std::move(from), std::move(url), "cd", size};
}

TEST(ChooseDeltaTest, TakesOnlyASmallerDeltaFromTheInstalledVersionWithAPlainUrl) {
  const InstalledVersion installed{"1.0.0", true};
  struct {
    const char* name;
    std::vector<DeltaInfo> deltas;
    UpdateDecision decision;
    InstalledVersion installed;
    std::optional<std::string> chosen_url;
  } cases[] = {
      {"none offered", {}, UpdateDecision::Update, installed, std::nullopt},
      {"from the installed version", {delta_from("0.9.0", "old"), delta_from("1.0.0")}, UpdateDecision::Update,
       installed, "d.delta.tar.zst"},
      {"from another version", {delta_from("0.9.0")}, UpdateDecision::Update, installed, std::nullopt},
      {"re-download", {delta_from("2.0.0")}, UpdateDecision::Redownload, {"2.0.0", false}, std::nullopt},
      {"wrong tool type installed", {delta_from("1.0.0")}, UpdateDecision::Update, {"1.0.0", false}, std::nullopt},
      {"first install", {delta_from("0.0.0")}, UpdateDecision::Update, {"0.0.0", false}, std::nullopt},
      {"as large as the package", {delta_from("1.0.0", "d", 1000)}, UpdateDecision::Update, installed,
       std::nullopt},
      {"parent segment", {delta_from("1.0.0", "../d")}, UpdateDecision::Update, installed, std::nullopt},
      {"absolute", {delta_from("1.0.0", "/tmp/d")}, UpdateDecision::Update, installed, std::nullopt},
      {"into the build folder", {delta_from("1.0.0", "build/d")}, UpdateDecision::Update, installed,
       std::nullopt},
      {"in a folder", {delta_from("1.0.0", "deltas/d")}, UpdateDecision::Update, installed, "deltas/d"},
  };
  // One install directory serves every row, since none of them writes into it.
  Scratch install;
  // A delta is taken only when the decision is Update, its from version equals the installed one
  // with the flag set, it is strictly smaller than the package (1000 against 1000 is refused), and
  // its URL is neither absolute, nor contains "..", nor starts in build; a subfolder such as
  // deltas is allowed.
  for (const auto& row : cases) {
    Manifest remote = manifest_offering(row.deltas);
    auto package = choose_package(remote, "none");
    ASSERT_TRUE(package) << row.name;
    auto chosen = choose_delta(remote, *package, row.decision, row.installed, install.path());
    EXPECT_EQ(chosen ? std::optional(chosen->package.url) : std::nullopt, row.chosen_url) << row.name;
    if (chosen) {
      // Whenever a delta is chosen, it is the one from the installed version 1.0.0.
      EXPECT_EQ(chosen->from_version, "1.0.0") << row.name;
    }
  }
}

TEST(ChooseDeltaTest, AFullPackageDownloadUnderWayIsContinued) {
  Scratch install;
  Manifest remote = manifest_offering({delta_from("1.0.0")});
  auto package = choose_package(remote, "none");
  ASSERT_TRUE(package);
  // A file already sitting at the staged package path counts as a full download in progress, so no
  // delta is chosen, even though this one qualifies.
  testing::write_file(staged_package_path(install.path(), *package), "part of the package");
  EXPECT_FALSE(choose_delta(remote, *package, UpdateDecision::Update, {"1.0.0", true}, install.path()));
}

TEST(StagedPathTest, ADeltaLiesBelowItsOwnFolderOfStaging) {
  // The staged path is the install directory, then .staging, then the URL's own relative path;
  // Staged::Delta puts a delta folder between the last two.
  const ChosenPackage package{"x/p.tar.zst", "ab", 1, std::nullopt};
  EXPECT_EQ(staged_package_path("/g", package), "/g/.staging/x/p.tar.zst");
  EXPECT_EQ(staged_package_path("/g", package, Staged::Delta), "/g/.staging/delta/x/p.tar.zst");
}

TEST(DescriptionPathTest, ExtractionsRulesAndNoneOfTheInstallationsOwnNames) {
  struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"data/a.dat", true},        {"Brindlemar", true},       {"a/.staging", true},
      {"a..b", false},             {"../a", false},            {"/etc/passwd", false},
      {"a//b", false},             {"./a", false},             {"a/", false},
      {".", false},                {"", false},                {".staging/x", false},
      {".backup", false},          {"update-state.json", false},
  };
  // "a..b" shows that any ".." is refused, not only whole segments. Empty, "." and trailing-slash
  // forms are refused too, as are the installation's own top-level names, although ".staging"
  // deeper down ("a/.staging") is allowed.
  for (const auto& row : cases) {
    EXPECT_EQ(delta::check_description_path(row.path).has_value(), row.allowed) << row.path;
  }
}

}  // namespace
}  // namespace bm
