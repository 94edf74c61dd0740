// The channel manifest: its records, strict reading, the local copy's text, the package choice,
// the per-channel addresses and the HTTPS fetch.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.hpp"
#include "error.hpp"
#include "test_seams.hpp"

namespace bm {

inline constexpr std::string_view kPlatformKey = "linux-x64";

// A delta package that turns the installed version `from_version` into this one (a patch of the
// changed files only); older readers skip the member and take the full package.
struct DeltaInfo {
  std::string from_version;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const DeltaInfo&, const DeltaInfo&) = default;
};

struct FileInfo {
  std::string platform;
  bool available = true;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  // What the package occupies once extracted; the publisher writes it, older manifests lack it.
  std::optional<std::uint64_t> unpacked_size_bytes;
  std::vector<DeltaInfo> deltas;  // empty when the manifest names none

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct Manifest {
  std::string version;
  std::string channel;
  std::uint64_t build_number = 0;
  std::string published_at;
  std::vector<FileInfo> files;
  std::optional<std::string> asset_url;
  std::optional<std::string> asset_sha256;
  std::optional<std::uint64_t> asset_size_bytes;
  std::optional<std::string> signature;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);
// Pretty JSON in declared key order, absent optionals left out, no final newline.
std::string serialize_manifest(const Manifest& manifest);
// The first entry for `platform` that is available and has a url.
std::optional<FileInfo> select_package(const Manifest& manifest, std::string_view platform);

// True when `url` is a plain relative path: no leading '/', no empty, "." or ".." segment.
bool is_plain_relative_path(std::string_view url);
// A player package: the url contains "brindlemar-" and neither "zodizidu" nor "gm".
bool is_player_package_url(std::string_view url);

// The domain fixed at build time; in a build with test seams BM_UPDATE_DOMAIN, when set and not
// empty, replaces it. A shipping build never looks at the variable.
template <TestSeams seams = kTestSeams>
std::string_view update_domain() {
  if constexpr (seams == TestSeams::On) {
    const char* configured = std::getenv("BM_UPDATE_DOMAIN");
    if (configured != nullptr && *configured != '\0') return configured;
  }
  return build::kUpdateDomain;
}

// "https://assetdev.<update domain>".
std::string download_base_url(std::string_view channel);
std::string manifest_url(std::string_view channel);

// The fetched document is kept with its record: a signature covers every member of the document,
// including those the record does not hold.
struct FetchedManifest {
  Manifest manifest;
  std::string document;
};

[[nodiscard]] Result<FetchedManifest> fetch_manifest(const std::string& url);

}  // namespace bm
