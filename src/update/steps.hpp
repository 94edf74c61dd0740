// The update pipeline, written once: each step of an update (fetch and check the manifest, decide,
// choose the package, record the download start, download into staging, verify, back up, extract,
// self-update, mark pending, save the local manifest, remove staging, bring the asset bundle up to
// date) is one function here. The console flow, `apply` and the window worker only choose the
// order and report; the texts that differ between them stay with each of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download.hpp"
#include "error.hpp"
#include "fs_util.hpp"
#include "manifest.hpp"
#include "state/update_state.hpp"

namespace bm {

// The remote manifest of `url`, fetched and checked; a fetch failure is wrapped in
// `failure_context`. The signature check of `channel` (and, on a channel with a key, the refusal
// of a build older than the one installed in `install_dir`) happens here and only here, before
// anything is written.
[[nodiscard]] Result<Manifest> fetch_checked_manifest(const std::string& url, const std::string& channel,
                                                      const std::filesystem::path& install_dir,
                                                      std::string_view failure_context);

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

enum class UpdateDecision {
  UpToDate,    // same version and the local manifest holds a usable player package
  Redownload,  // same version, but the local manifest's packages are of the wrong tool type
  Update,      // another version
};
UpdateDecision decide_update(const Manifest& remote, const InstalledVersion& installed);

struct ChosenPackage {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> unpacked_size_bytes;  // what the package's tree weighs, when given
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

// What a download into staging is: the full package lies at the top of .staging, a delta package
// below .staging/delta, so that `apply`'s search for the one package at the top never sees it.
enum class Staged { Package, Delta };

// Where the package is fetched from, and where it lies below .staging (its manifest url, so that
// an interrupted download resumes on the next run).
std::string package_download_url(const std::string& channel, const ChosenPackage& package);
std::filesystem::path staged_package_path(const std::filesystem::path& install_dir,
                                          const ChosenPackage& package, Staged kind = Staged::Package);

// Refuses the download before anything is written (the state included) when the file system of
// the staging directory cannot hold the bytes still to download: "Not enough disk space in ...".
[[nodiscard]] Result<void> check_download_space(const std::filesystem::path& install_dir,
                                                const ChosenPackage& package,
                                                Staged kind = Staged::Package);

// Creates the staging folder and downloads the package to `staged_package_path` with resume; the
// digest of the file's bytes is computed as they arrive.
[[nodiscard]] Result<FileDigest> download_into_staging(const std::string& channel,
                                                 const std::filesystem::path& install_dir,
                                                 const ChosenPackage& package,
                                                 const ProgressCallback& progress,
                                                 Staged kind = Staged::Package);

// The package's digest (from the download) against the manifest's; a mismatch is wrapped in
// `failure_context`.
[[nodiscard]] Result<void> verify_package(const FileDigest& package, const std::string& sha256,
                                          std::string_view failure_context);

// The bytes that unpacking `package` writes: `unpacked_size_bytes` when the manifest gives it,
// otherwise the package's own size (a lower bound: the compressed tree).
[[nodiscard]] Result<std::uint64_t> extraction_size(const std::filesystem::path& package,
                                                    std::optional<std::uint64_t> unpacked_size_bytes);

// Refuses an apply before anything is written (the state included) when the installation's file
// system cannot hold what bringing the backup up to date writes (the installed files that differ
// from their backup copies, less the copies they replace; with no backup, a full copy), and then
// the extracted tree as well.
[[nodiscard]] Result<void> check_apply_space(const std::filesystem::path& install_dir,
                                             const std::filesystem::path& package,
                                             std::optional<std::uint64_t> unpacked_size_bytes);

// Status Applying, saved: from here on a run that dies leaves a state that says so.
[[nodiscard]] Result<void> record_apply_start(UpdateState& state, const std::filesystem::path& state_file);

// Calls `before_copy` (where the caller reports the backup), then brings .backup up to date with
// the installation without the protected names, complete and synced (see `build_backup`).
[[nodiscard]] Result<void> take_backup(const std::filesystem::path& install_dir,
                                       const std::function<void()>& before_copy = {});

// Extracts `package` over the installation, then removes the paths that the backup's file list
// (the version before) names and the new one does not: the tree is then exactly the new version's
// where both versions carry a file list.
[[nodiscard]] Result<void> extract_into_installation(const std::filesystem::path& package,
                                                     const std::filesystem::path& install_dir);

// Only logs: a package without the client is noticed here (WARN with the directory's listing), and
// the launch at the end then fails.
void log_post_extraction_check(const std::filesystem::path& install_dir, std::string_view log_target);

// Replaces the installation's manifest.json with `text` through a fresh temporary file, a sync and
// a rename: a half-written local manifest would make every later update fail to read it.
[[nodiscard]] Result<void> save_local_manifest(const std::filesystem::path& install_dir,
                                               std::string_view text,
                                               const AtomicWriteMessages& messages = {});

// Replaces the running updater with the package's copy. A failure keeps the old updater, which
// still works: it is logged at WARN with `log_target` ("Self-update skipped: ...") and the update
// goes on.
void replace_updater(const std::filesystem::path& install_dir, std::string_view log_target);

// Syncs the installation's file system, then saves status Pending with the time of the apply and
// no counted starts: the state never claims files that are not yet on disk.
[[nodiscard]] Result<void> mark_pending(const std::filesystem::path& install_dir, UpdateState& state,
                                        const std::filesystem::path& state_file);

// Removes the staging directory and everything in it.
[[nodiscard]] Result<void> remove_staging(const std::filesystem::path& staging);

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
