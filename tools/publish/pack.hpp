// Making one version of a channel: the game folder packed into
// brindlemar-VERSION-linux-x64.tar.zst (deterministic tar, multi-threaded zstd, the version's own
// manifest.json and its file list bm-files.json inside), a delta package from each earlier
// version asked for (delta_package.hpp), the optional asset bundle copied beside them, and the
// channel's manifest.json naming them all with their sizes and SHA-256 digests, signed when a key
// is given. The channel manifest is replaced last, so a server never names a file that is not yet
// in place; earlier versions' packages are left where they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "delta/patch.hpp"
#include "error.hpp"
#include "keys.hpp"
#include "tree_archive.hpp"

namespace bm::publish {

// Whether pack makes a delta from the channel's previous version when no --delta-from is given.
enum class DeltaDefault { PreviousVersion, None };

struct PackOptions {
  std::filesystem::path input;
  std::string version;
  std::uint64_t build_number = 0;
  std::string channel;
  std::filesystem::path channel_dir;
  std::optional<std::filesystem::path> asset;
  const PrivateKey* key = nullptr;
  int level = 19;
  std::int64_t published_seconds = 0;  // since the epoch; the manifests' `published_at`
  std::vector<std::filesystem::path> delta_from;  // earlier versions: folders or full packages
  DeltaDefault delta_default = DeltaDefault::PreviousVersion;
  delta::PatchParameters patch_parameters;
};

struct DeltaResult {
  std::string from_version;
  WrittenFile file;
};

struct PackResult {
  std::filesystem::path package;
  std::uint64_t size_bytes = 0;
  std::uint64_t unpacked_size_bytes = 0;
  std::string sha256;
  std::string manifest_text;
  std::vector<DeltaResult> deltas;
};

// "brindlemar-1.4.2-linux-x64.tar.zst".
std::string package_name(std::string_view version);
// "brindlemar-1.4.1-to-1.4.2-linux-x64.delta.tar.zst".
std::string delta_package_name(std::string_view from_version, std::string_view to_version);
// Letters, digits and . _ - + only, not "." or "..": safe inside a file name.
bool is_plain_name(std::string_view text);
// Now, or SOURCE_DATE_EPOCH when set (reproducible publishing), in seconds since the epoch.
[[nodiscard]] Result<std::int64_t> publication_seconds();
// "2025-03-01T10:00:00Z".
std::string rfc3339_utc(std::int64_t seconds);

[[nodiscard]] Result<PackResult> pack_channel(const PackOptions& options,
                                              const PackProgress& progress);

}  // namespace bm::publish
