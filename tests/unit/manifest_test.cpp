// Manifest reading (one table of accepted and refused documents), the local copy's exact text, the
// package choice, the url rules and the per-channel addresses.
#include "manifest.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "build_info.hpp"

namespace bm {

// Readable failures: records as their local-copy text, errors as their chain.
void PrintTo(const Manifest& manifest, std::ostream* out) { *out << serialize_manifest(manifest); }
// gtest uses these overloads to print values in failure messages. A Result prints either its
// record as local-copy text or its joined error chain.
void PrintTo(const Result<Manifest>& result, std::ostream* out) {
  if (result) PrintTo(*result, out);
  else *out << "error: " << result.error().joined();
}
// A lone FileInfo is printed by placing it in an otherwise default Manifest, which reuses
// serialize_manifest.
void PrintTo(const FileInfo& file, std::ostream* out) {
  Manifest holder;
  holder.files = {file};
  *out << serialize_manifest(holder);
}

namespace {

// Sixty-four lowercase hexadecimal characters, the shape of a SHA-256 hex digest. It is reused
// wherever a digest field needs a value.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A document with the four required scalars, the given `files` array and any extra members.
std::string document(std::string_view files, std::string_view extra = "") {
  // The doubled braces are fmt escapes for literal braces. `files` goes after "files": and `extra`
  // goes just before the closing brace, so `extra` must begin with a comma.
  return fmt::format(R"({{"version": "1.4.2", "channel": "prod", "build_number": 57,
    "published_at": "2025-03-01T10:00:00Z", "files": {}{}}})",
                     files, extra);
}

// These scalars match the ones document() writes, so a parsed document() equals manifest_with(...)
// whenever the files agree.
Manifest manifest_with(std::vector<FileInfo> files) {
  Manifest manifest;
  manifest.version = "1.4.2";
  manifest.channel = "prod";
  manifest.build_number = 57;
  manifest.published_at = "2025-03-01T10:00:00Z";
  manifest.files = std::move(files);
  return manifest;
}

FileInfo entry(std::string platform, bool available, std::optional<std::string> url,
               std::optional<std::string> sha256 = {}, std::optional<std::uint64_t> size = {}) {
  // The members after the size start value-initialised. Tests that need an unpacked size or deltas
  // set them afterwards.
  return FileInfo{std::move(platform), available, std::move(url), std::move(sha256), size, {}, {}};
}

FileInfo linux_package(std::string url) {
  // Mirrors the linux-x64 entries the JSON in these tests spells out: available, with the digest
  // and a size of 1024.
  return entry("linux-x64", true, std::move(url), std::string(kDigest), 1024);
}

TEST(ManifestTest, ReadsAndRefusesDocuments) {
  std::string package = fmt::format(
      R"([{{"platform": "linux-x64", "available": true, "url": "brindlemar-1.4.2-linux-x64.tar.zst",
          "sha256": "{}", "size_bytes": 1024, "unpacked_size_bytes": 4096}}])",
      kDigest);
  Manifest full = manifest_with({linux_package("brindlemar-1.4.2-linux-x64.tar.zst")});
  full.files[0].unpacked_size_bytes = 4096;
  full.asset_url = "assets.bmpak";
  full.asset_sha256 = std::string(kDigest);
  // 18446744073709551615 is 2^64 - 1, the largest size the reader accepts. One more is refused in
  // the "asset size past 2^64 - 1" row.
  full.asset_size_bytes = 18446744073709551615u;
  full.signature = "c2lnbmF0dXJl";
  // The JSON rows that expect this record omit "available", yet it compares equal to an entry with
  // available true. An absent "available" therefore reads as true.
  Manifest windows_only = manifest_with({entry("windows-x64", true, {})});
  Manifest unavailable = manifest_with({entry("linux-x64", false, {})});
  // Deltas, with a member this reader does not know; the record is the same without them.
  std::string with_deltas = fmt::format(
      R"([{{"platform": "linux-x64", "available": true, "url": "brindlemar-1.4.2-linux-x64.tar.zst",
          "sha256": "{0}", "size_bytes": 1024, "deltas": [{{"from_version": "1.4.1",
          "url": "brindlemar-1.4.1-to-1.4.2-linux-x64.delta.tar.zst", "sha256": "{0}",
          "size_bytes": 77, "compression": "zstd"}}]}}])",
      kDigest);
  Manifest delta = manifest_with({linux_package("brindlemar-1.4.2-linux-x64.tar.zst")});
  delta.files[0].deltas = {{"1.4.1", "brindlemar-1.4.1-to-1.4.2-linux-x64.delta.tar.zst",
                            std::string(kDigest), 77}};
  Manifest escaped = manifest_with({});
  escaped.version = "1.4.2-\xc3\xa9\n";

  struct {
    const char* name;
    std::string text;
    // Each row expects either a record or fail(...) with its exact text. Null reads as "none" for
    // optional strings and sizes, but "available": null is refused. 1e3 counts as floating-point
    // even though it is whole. 2^64 overflows into floating-point. Repeated keys are refused. Keys
    // are case-sensitive. Malformed JSON reports the JSON library's own parse_error text.
    Result<Manifest> expected;
  } cases[] = {
      {"minimal", document("[]"), manifest_with({})},
      {"every field", document(package, fmt::format(R"(, "asset_url": "assets.bmpak",
           "asset_sha256": "{}", "asset_size_bytes": 18446744073709551615, "signature": "c2lnbmF0dXJl")",
           kDigest)), full},
      {"unknown keys skipped", document(R"([{"platform": "windows-x64", "arch": {"x": [1, null]}}])",
                                        R"(, "extra": [1, 2.5, {"a": null}], "notes": null)"), windows_only},
      {"nulls read as none", document(R"([{"platform": "windows-x64", "url": null, "sha256": null,
           "size_bytes": null, "unpacked_size_bytes": null}])", R"(, "asset_url": null, "asset_sha256": null,
           "asset_size_bytes": null, "signature": null)"), windows_only},
      {"deltas", document(with_deltas), delta},
      {"deltas null", document(R"([{"platform": "windows-x64", "deltas": null}])"), windows_only},
      {"deltas not an array", document(R"([{"platform": "linux-x64", "deltas": {}}])"),
       fail("invalid type for field `deltas`: object, expected an array")},
      {"delta without url", document(R"([{"platform": "linux-x64", "deltas": [{"from_version": "1",
           "sha256": "x", "size_bytes": 1}]}])"), fail("missing field `url`")},
      {"delta size negative", document(R"([{"platform": "linux-x64", "deltas": [{"from_version": "1",
           "url": "d", "sha256": "x", "size_bytes": -1}]}])"),
       fail("invalid type for field `size_bytes`: a negative integer, expected an unsigned 64-bit integer")},
      {"delta not an object", document(R"([{"platform": "linux-x64", "deltas": ["d"]}])"),
       fail("invalid type: string, expected a delta object")},
      {"available false", document(R"([{"platform": "linux-x64", "available": false}])"), unavailable},
      {"escapes decoded", R"({"version": "1.4.2-\u00e9\n", "channel": "prod", "build_number": 57,
           "published_at": "2025-03-01T10:00:00Z", "files": []})" "\n\t ", escaped},

      {"available null", document(R"([{"platform": "linux-x64", "available": null}])"),
       fail("invalid type for field `available`: null, expected a boolean")},
      {"available as text", document(R"([{"platform": "linux-x64", "available": "yes"}])"),
       fail("invalid type for field `available`: string, expected a boolean")},
      {"negative build number", R"({"version": "1", "channel": "dev", "build_number": -1})",
       fail("invalid type for field `build_number`: a negative integer, expected an unsigned 64-bit integer")},
      {"fractional build number", R"({"version": "1", "channel": "dev", "build_number": 1.5})",
       fail("invalid type for field `build_number`: a floating-point number, expected an unsigned 64-bit integer")},
      {"size in exponent form", document(R"([{"platform": "linux-x64", "size_bytes": 1e3}])"),
       fail("invalid type for field `size_bytes`: a floating-point number, expected an unsigned 64-bit integer")},
      {"negative unpacked size", document(R"([{"platform": "linux-x64", "unpacked_size_bytes": -1}])"),
       fail("invalid type for field `unpacked_size_bytes`: a negative integer, expected an unsigned 64-bit integer")},
      {"asset size past 2^64 - 1", document("[]", R"(, "asset_size_bytes": 18446744073709551616)"),
       fail("invalid type for field `asset_size_bytes`: a floating-point number, expected an unsigned 64-bit integer")},
      {"duplicate top-level key", document("[]", R"(, "version": "1.4.3")"), fail("duplicate field `version`")},
      {"duplicate key in a file", document(R"([{"platform": "a", "url": "x", "url": "y"}])"),
       fail("duplicate field `url`")},
      {"missing version", R"({"channel": "dev", "build_number": 1, "published_at": "", "files": []})",
       fail("missing field `version`")},
      {"keys are case-sensitive", R"({"Version": "1", "channel": "dev", "build_number": 1, "published_at": "", "files": []})",
       fail("missing field `version`")},
      {"missing files", R"({"version": "1", "channel": "dev", "build_number": 1, "published_at": ""})",
       fail("missing field `files`")},
      {"missing platform", document(R"([{"url": "x"}])"), fail("missing field `platform`")},
      {"files not an array", document("{}"), fail("invalid type for field `files`: object, expected an array")},
      {"file not an object", document("[1]"),
       fail("invalid type: an unsigned integer, expected a file entry object")},
      {"version as number", R"({"version": 1})",
       fail("invalid type for field `version`: an unsigned integer, expected a string")},
      {"not an object", "[]", fail("invalid type: array, expected a manifest object")},
      {"trailing data", document("[]") + " {}",
       fail("[json.exception.parse_error.101] parse error at line 2, column 58: syntax error while "
            "parsing value - unexpected '{'; expected end of input")},
      {"empty input", "",
       fail("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal")},
  };
  // The whole Result is compared, so a refused row must match its error text exactly, and an
  // accepted row must match every field.
  for (const auto& row : cases) EXPECT_EQ(parse_manifest(row.text), row.expected) << row.name;
}

// The local copy uses two-space indentation and writes keys in declared order. Empty optionals are
// left out, so the windows entry has only platform and available, while deltas keep their list
// order.
TEST(ManifestTest, LocalCopyTextInDeclaredOrder) {
  Manifest manifest = manifest_with({entry("windows-x64", false, {}),
                                     linux_package("brindlemar-1.4.2-linux-x64.tar.zst")});
  manifest.asset_url = "assets.bmpak";
  manifest.asset_sha256 = std::string(kDigest);
  manifest.asset_size_bytes = 18446744073709551615u;
  manifest.signature = "sig";
  manifest.files[1].unpacked_size_bytes = 5000;
  manifest.files[1].deltas = {{"1.4.1", "d1.tar.zst", "ab", 10}, {"1.4.0", "d0.tar.zst", "cd", 20}};
  std::string expected = fmt::format(R"({{
  "version": "1.4.2",
  "channel": "prod",
  "build_number": 57,
  "published_at": "2025-03-01T10:00:00Z",
  "files": [
    {{
      "platform": "windows-x64",
      "available": false
    }},
    {{
      "platform": "linux-x64",
      "available": true,
      "url": "brindlemar-1.4.2-linux-x64.tar.zst",
      "sha256": "{0}",
      "size_bytes": 1024,
      "unpacked_size_bytes": 5000,
      "deltas": [
        {{
          "from_version": "1.4.1",
          "url": "d1.tar.zst",
          "sha256": "ab",
          "size_bytes": 10
        }},
        {{
          "from_version": "1.4.0",
          "url": "d0.tar.zst",
          "sha256": "cd",
          "size_bytes": 20
        }}
      ]
    }}
  ],
  "asset_url": "assets.bmpak",
  "asset_sha256": "{0}",
  "asset_size_bytes": 18446744073709551615,
  "signature": "sig"
}})",
                                     kDigest);
  EXPECT_EQ(serialize_manifest(manifest), expected);
  // Reading the written text back gives the same record, so the local copy survives a round trip.
  EXPECT_EQ(parse_manifest(expected), manifest);
}

// With every optional empty, only the five required keys remain, and an empty file list is written
// as [].
TEST(ManifestTest, LocalCopyWithoutOptionalsHasFiveKeys) {
  EXPECT_EQ(serialize_manifest(manifest_with({})), R"({
  "version": "1.4.2",
  "channel": "prod",
  "build_number": 57,
  "published_at": "2025-03-01T10:00:00Z",
  "files": []
})");
}

// The chosen entry is the first whose platform equals kPlatformKey exactly, that is available, and
// that has a url. These rows expect linux-x64 entries to match. For example, in "other platforms
// passed over", windows-x64, Linux-x64 (wrong case) and the url-less entry are all skipped, so
// `second` is chosen.
TEST(ManifestTest, SelectsFirstAvailableEntryWithUrl) {
  FileInfo unavailable = linux_package("old.tar.zst");
  unavailable.available = false;
  FileInfo no_url = entry("linux-x64", true, {}, std::string(kDigest));
  FileInfo other_platform = linux_package("brindlemar-win.zip");
  other_platform.platform = "windows-x64";
  FileInfo wrong_case = linux_package("upper.tar.zst");
  wrong_case.platform = "Linux-x64";
  FileInfo first = linux_package("first.tar.zst");
  FileInfo second = linux_package("second.tar.zst");

  struct {
    const char* name;
    std::vector<FileInfo> files;
    std::optional<FileInfo> expected;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"unavailable then available", {unavailable, first}, first},
      {"only entry has no url", {no_url}, std::nullopt},
      {"other platforms passed over", {other_platform, wrong_case, no_url, second}, second},
      {"first match wins", {first, second}, first},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(select_package(manifest_with(row.files), kPlatformKey), row.expected) << row.name;
  }
}

// From these rows, a path is accepted only if it is non-empty and not absolute, and every
// slash-separated part is non-empty and neither "." nor "..". Names that merely begin with dots,
// such as "..pkg" and "...", pass. "a//x" and "a/" fail because of their empty parts.
TEST(ManifestTest, PlainRelativePaths) {
  struct {
    std::string_view url;
    bool plain;
  } cases[] = {
      {"brindlemar-1.4.2-linux-x64.tar.zst", true}, {"linux/x64/pkg.tar.zst", true},
      {"..pkg", true}, {".hidden/pkg", true}, {"a/...", true},
      {"", false}, {"/tmp/x", false}, {"../x", false}, {"a/../../x", false}, {"a/..", false},
      {"./x", false}, {"a/./x", false}, {"a//x", false}, {"a/", false}, {".", false}, {"..", false},
  };
  for (const auto& row : cases) EXPECT_EQ(is_plain_relative_path(row.url), row.plain) << row.url;
}

// The name must start with a lowercase "brindlemar-", and a directory before it is allowed. Any
// "gm" in the url refuses it, even inside another word such as "debugmode".
TEST(ManifestTest, PlayerPackageUrls) {
  struct {
    std::string_view url;
    bool player;
  } cases[] = {
      {"brindlemar-1.4.2-linux-x64.tar.zst", true},
      {"dir/brindlemar-1.4.2.tar.zst", true},
      {"Brindlemar-1.4.2.tar.zst", false},
      {"brindlemar-zodizidu-1.4.2.tar.zst", false},
      {"brindlemar-gm-1.4.2.tar.zst", false},
      {"brindlemar-1.4.2-debugmode.tar.zst", false},  // "gm" anywhere, as written
      {"package.tar.zst", false},
  };
  for (const auto& row : cases) EXPECT_EQ(is_player_package_url(row.url), row.player) << row.url;
}

// Sets BM_UPDATE_DOMAIN for one test and restores the previous value.
class UpdateDomain {
 public:
  // The old value is saved before anything changes. A null `value` unsets the variable instead of
  // setting it.
  explicit UpdateDomain(const char* value) {
    if (const char* old = std::getenv("BM_UPDATE_DOMAIN")) previous_ = old;
    if (value) ::setenv("BM_UPDATE_DOMAIN", value, 1);
    else ::unsetenv("BM_UPDATE_DOMAIN");
  }
  // Because the destructor restores the variable, a failing assertion that leaves the test early
  // still puts the environment back.
  ~UpdateDomain() {
    if (previous_) ::setenv("BM_UPDATE_DOMAIN", previous_->c_str(), 1);
    else ::unsetenv("BM_UPDATE_DOMAIN");
  }

 private:
  // An empty optional records that the variable was unset before, so the destructor unsets it
  // again.
  std::optional<std::string> previous_;
};

TEST(ManifestTest, AddressesPerChannel) {
  // Only builds with test seams read BM_UPDATE_DOMAIN, so in other builds the addresses cannot be
  // pointed at localhost.
  if (kTestSeams == TestSeams::Off) GTEST_SKIP() << "needs a build with test seams";
  UpdateDomain domain("localhost:8443");
  struct {
    std::string_view channel;
    const char* base;
  } cases[] = {
      {"dev", "https://assetdev.localhost:8443"}, {"int", "https://assetint.localhost:8443"},
      {"gmt", "https://assetgmt.localhost:8443"}, {"ptr", "https://assetptr.localhost:8443"},
      {"prod", "https://asset.localhost:8443"},   {"Prod", "https://assetProd.localhost:8443"},
      {"qa-7", "https://assetqa-7.localhost:8443"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(download_base_url(row.channel), row.base) << row.channel;
    EXPECT_EQ(manifest_url(row.channel), std::string(row.base) + "/manifest.json") << row.channel;
  }
}

TEST(ManifestTest, DomainVariableReadOnlyInBuildsWithTestSeams) {
  struct {
    TestSeams seams;
    const char* variable;
    std::string_view domain;
  } cases[] = {
      {TestSeams::On, nullptr, build::kUpdateDomain},
      {TestSeams::On, "", build::kUpdateDomain},
      {TestSeams::On, "localhost:8443", "localhost:8443"},
      // A shipping build cannot be sent to another server through its environment.
      {TestSeams::Off, "localhost:8443", build::kUpdateDomain},
  };
  // Both template instantiations are called whatever the build's own setting is. With seams on, a
  // non-empty variable wins, while an unset or empty one falls back to build::kUpdateDomain. With
  // seams off, the variable is ignored.
  for (const auto& row : cases) {
    // The guard is scoped to one row, so each iteration starts from the environment the test began
    // with.
    UpdateDomain domain(row.variable);
    std::string_view actual = row.seams == TestSeams::On ? update_domain<TestSeams::On>()
                                                         : update_domain<TestSeams::Off>();
    EXPECT_EQ(actual, row.domain) << (row.variable ? row.variable : "(unset)");
  }
}

}  // namespace
}  // namespace bm
