// Making one version of a channel: the game folder packed into
// brindlemar-VERSION-linux-x64.tar.zst (deterministic tar, multi-threaded zstd, the version's own
// manifest.json inside), the optional asset bundle copied beside it, and the channel's
// manifest.json naming both with their sizes and SHA-256 digests, signed when a key is given. The
// channel manifest is replaced last, so a server never names a file that is not yet in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "keys.hpp"

namespace bm::publish {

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
};

struct PackResult {
  std::filesystem::path package;
  std::uint64_t size_bytes = 0;
  std::uint64_t unpacked_size_bytes = 0;
  std::string sha256;
  std::string manifest_text;
};

// Called with the bytes read from the game folder so far and the total.
using PackProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// "brindlemar-1.4.2-linux-x64.tar.zst".
std::string package_name(std::string_view version);
// Now, or SOURCE_DATE_EPOCH when set (reproducible publishing), in seconds since the epoch.
[[nodiscard]] Result<std::int64_t> publication_seconds();
// "2025-03-01T10:00:00Z".
std::string rfc3339_utc(std::int64_t seconds);

[[nodiscard]] Result<PackResult> pack_channel(const PackOptions& options,
                                              const PackProgress& progress);

}  // namespace bm::publish
