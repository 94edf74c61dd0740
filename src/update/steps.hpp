// Building blocks shared by the console update flow and the window worker. Where the two paths do
// the same work, they call the same function here; what differs (texts, progress reporting, the
// order of the steps) stays with each caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "state/update_state.hpp"

namespace bm {

// The installed version when there is no local manifest.
inline constexpr std::string_view kNoInstalledVersion = "0.0.0";

// The installation's manifest.json; none when the file does not exist. A read or parse failure is
// returned as it is.
[[nodiscard]] Result<std::optional<Manifest>> read_local_manifest(const std::filesystem::path& install_dir);

struct InstalledVersion {
  std::string version;      // "0.0.0" without a local manifest
  bool tool_type_matches;   // the local manifest holds a usable player package for this platform
};

// Reads manifest.json of the installation. Without the file: "0.0.0" and no match, silently. When it
// exists but holds no usable player package for linux-x64, logs (WARN, `log_target`) "Local
// manifest version {} has wrong tool type packages (expected player), forcing re-download". A read
// or parse failure is returned as it is.
[[nodiscard]] Result<InstalledVersion> read_installed_version(const std::filesystem::path& install_dir,
                                                              std::string_view log_target);

struct ChosenPackage {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// The linux-x64 package with its digest and size, its url a plain relative path. `no_package`
// is the caller's complete message for a manifest without a usable entry; then "Missing sha256 in
// manifest", "Missing size_bytes in manifest", and an error naming a url that is not a plain
// relative path (it is also the package's path below the staging directory). Nothing is written.
[[nodiscard]] Result<ChosenPackage> choose_package(const Manifest& manifest, std::string_view no_package);

// Status Downloading with both versions, saved.
[[nodiscard]] Result<void> record_download_start(UpdateState& state,
                                                 const std::filesystem::path& state_file,
                                                 const std::string& new_version,
                                                 const std::string& old_version);

// Replaces .backup by a complete copy of the installation without the protected names.
[[nodiscard]] Result<void> take_backup(const std::filesystem::path& install_dir);

// What a caller hears while the asset bundle is brought up to date. Any hook may be left empty.
struct AssetBundleHooks {
  std::function<void()> already_current;   // the existing bundle verified
  std::function<void()> download_starting; // before the download starts
  ProgressCallback progress;               // download progress, fraction of the bundle
  std::function<void()> download_finished; // after a successful download, before verification
};

// When the manifest names a bundle (url, digest and size all present): keeps an assets.bmpak that
// verifies, otherwise downloads it with resume from the channel's download base and verifies it
// ("Asset bundle SHA-256 verification failed" around the hashing error). Without a bundle logs
// "No standalone asset bundle in manifest (legacy bundled mode)". Logs at INFO with `log_target`.
[[nodiscard]] Result<void> update_asset_bundle(const Manifest& manifest, const std::string& channel,
                                               const std::filesystem::path& install_dir,
                                               std::string_view log_target,
                                               const AssetBundleHooks& hooks);

}  // namespace bm
