// The update pipeline's steps. Each writes what it owns and logs only what every front-end logs
// alike; the front-ends report the rest in their own words.
#include "update/steps.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_info.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "delta/place.hpp"
#include "extract.hpp"
#include "platform/disk_space.hpp"
#include "self_update.hpp"
#include "signature.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"
#include "test_seams.hpp"
#include "timestamp.hpp"
#include "utf8.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

// True when any entry for this platform is available, has a url, and that url is a player package
// url. For example, a manifest whose only linux entry is marked unavailable gives false, so
// `read_installed_version` reports no match and a same-version install is downloaded again.
bool holds_player_package(const Manifest& manifest) {
  return std::ranges::any_of(manifest.files, [](const FileInfo& file) {
    return file.platform == kPlatformKey && file.available && file.url &&
           is_player_package_url(*file.url);
  });
}

// All three optional fields must be present. If any one is missing, the manifest counts as legacy
// bundled mode. `download_bundle` dereferences all three without checking, so it may only be
// reached after this returns true.
bool has_asset_bundle(const Manifest& manifest) {
  return manifest.asset_url && manifest.asset_sha256 && manifest.asset_size_bytes;
}

// An empty std::function is skipped, which is why every hook in `AssetBundleHooks` may be left
// unset.
void call(const std::function<void()>& hook) {
  if (hook) hook();
}

// Current means the bundle on disk is kept and the download is skipped; Stale sends
// `update_asset_bundle` on to `download_bundle`.
enum class BundleOnDisk { Current, Stale };

// An existing bundle that verifies is kept; any failure to verify it (wrong digest, unreadable)
// only means it is downloaded again.
BundleOnDisk check_existing_bundle(const fs::path& bundle, const std::string& sha256,
                                   std::string_view log_target) {
  // With an error code, `exists` returns false instead of throwing, so a status that cannot be
  // read is handled like a missing bundle and leads to a download.
  std::error_code error;
  if (!fs::exists(bundle, error)) {
    log::info(log_target, "{} not found, downloading", kAssetBundleName);
    return BundleOnDisk::Stale;
  }
  // Hashes the whole file on disk against the manifest digest.
  if (verify_file_sha256(bundle, sha256)) {
    log::info(log_target, "{} already up to date (hash matches)", kAssetBundleName);
    return BundleOnDisk::Current;
  }
  log::info(log_target, "{} hash mismatch, re-downloading", kAssetBundleName);
  return BundleOnDisk::Stale;
}

// Precondition: `has_asset_bundle(manifest)` is true, since the url, digest and size are
// dereferenced unchecked.
Result<void> download_bundle(const Manifest& manifest, const std::string& channel,
                             const fs::path& bundle, std::string_view log_target,
                             const AssetBundleHooks& hooks) {
  const std::string& url = *manifest.asset_url;
  const std::string& sha256 = *manifest.asset_sha256;
  const std::uint64_t size = *manifest.asset_size_bytes;
  log::info(log_target, "Downloading {} ({} bytes)...", url, size);
  // The space asked for on the bundle's directory is what `bytes_still_to_download` reports for
  // the file as it already lies there, not always the full size, so a resumed download may need
  // less.
  if (auto space = require_disk_space(bundle.parent_path(), bytes_still_to_download(bundle, size)); !space) {
    return space;
  }
  // Fires only after the space check passed, so a caller never hears of a download that was
  // refused for space.
  call(hooks.download_starting);
  // A no-op stands in for an empty progress hook, so `download_with_resume` always receives a
  // callable.
  const ProgressCallback progress = hooks.progress ? hooks.progress : [](double) {};
  auto downloaded = download_with_resume(download_base_url(channel) + "/" + url, bundle, sha256,
                                         size, progress);
  // Only the error is carried over; the digest is needed just for the verification below.
  if (!downloaded) return std::unexpected(downloaded.error());
  // Fires before verification, so a caller can hear "finished" and then still get the verification
  // failure.
  call(hooks.download_finished);
  // Checks the digest computed during the download rather than reading the file again.
  auto verified = with_context(verify_file_sha256(*downloaded, sha256),
                               "Asset bundle SHA-256 verification failed");
  if (!verified) return verified;
  log::info(log_target, "Asset bundle downloaded and verified");
  return {};
}

// Any error while checking counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The entries of the installation directory, quoted, in listing order; unreadable entries are left out.
std::optional<std::string> listing_text(const fs::path& directory) {
  // If the directory cannot be opened, nothing is returned and the caller logs no listing at all.
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    // File names are bytes; the log wants text, one U+FFFD for each byte that starts no character.
    std::string name = utf8::replace_invalid(entries->path().filename().native(),
                                             utf8::Replacement::ReplacementCharacterPerByte);
    // Quotes each name, so entries a and b become ["a", "b"], and an empty directory gives [].
    names.push_back(fmt::format("\"{}\"", name));
  }
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

// A fetch failure is wrapped in `failure_context`, but a signature failure is returned unwrapped.
// On success only the `manifest` member of the fetched result is handed back.
Result<Manifest> fetch_checked_manifest(const std::string& url, const std::string& channel,
                                        const fs::path& install_dir, std::string_view failure_context) {
  auto fetched = with_context(fetch_manifest(url), std::string(failure_context));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto verified = verify_manifest_signature(*fetched, channel, install_dir); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(fetched->manifest);
}

Result<std::optional<Manifest>> read_local_manifest(const fs::path& install_dir) {
  const fs::path local = local_manifest_path(install_dir);
  std::error_code error;
  // Only not_found means "no manifest". Any other status error falls through to `read_text_file`,
  // which then reports the failure.
  if (fs::status(local, error).type() == fs::file_type::not_found) return std::optional<Manifest>{};
  auto text = read_text_file(local);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::optional<Manifest>{std::move(*manifest)};
}

Result<InstalledVersion> read_installed_version(const fs::path& install_dir,
                                                std::string_view log_target) {
  auto manifest = read_local_manifest(install_dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Without a local manifest the result is "0.0.0" with no match. So a remote "0.0.0" yields
  // Redownload, and any other remote version yields Update.
  if (!*manifest) return InstalledVersion{std::string(kNoInstalledVersion), false};
  InstalledVersion installed{(*manifest)->version, holds_player_package(**manifest)};
  if (!installed.tool_type_matches) {
    log::warn(log_target,
              "Local manifest version {} has wrong tool type packages (expected {}), forcing "
              "re-download",
              installed.version, build::kToolId);
  }
  return installed;
}

// Versions are compared only for equality, never ordered. A remote "1.2.0" against an installed
// "1.3.0" is still Update.
UpdateDecision decide_update(const Manifest& remote, const InstalledVersion& installed) {
  if (remote.version != installed.version) return UpdateDecision::Update;
  return installed.tool_type_matches ? UpdateDecision::UpToDate : UpdateDecision::Redownload;
}

// The checks run in order and the first failing one decides the message. For example, an entry
// lacking both sha256 and size_bytes reports only the missing sha256.
Result<ChosenPackage> choose_package(const Manifest& manifest, std::string_view no_package) {
  auto entry = select_package(manifest, kPlatformKey);
  if (!entry) return fail(std::string(no_package));
  if (!entry->sha256) return fail("Missing sha256 in manifest");
  if (!entry->size_bytes) return fail("Missing size_bytes in manifest");
  // The url is also the package's path below the staging directory: it must stay inside it.
  if (!is_plain_relative_path(*entry->url)) {
    return fail("Package url must be a relative path without empty, '.' or '..' segments: {}",
                *entry->url);
  }
  // `unpacked_size_bytes` stays optional here; `extraction_size` falls back to the package size
  // when it is absent.
  return ChosenPackage{*entry->url, *entry->sha256, *entry->size_bytes, entry->unpacked_size_bytes};
}

// The in-memory state is changed even when the save fails, so the caller's `state` can be ahead of
// the file.
Result<void> record_download_start(UpdateState& state, const fs::path& state_file,
                                   const std::string& new_version, const std::string& old_version) {
  state.status = UpdateStatus::Downloading;
  state.new_version = new_version;
  state.old_version = old_version;
  return save_state(state, state_file);
}

std::string package_download_url(const std::string& channel, const ChosenPackage& package) {
  return download_base_url(channel) + "/" + package.url;
}

// The url is appended as a relative path below the staging root. `choose_package` has already
// rejected urls that could leave it.
fs::path staged_package_path(const fs::path& install_dir, const ChosenPackage& package, Staged kind) {
  if (kind == Staged::Delta) return delta_staging_dir(install_dir) / package.url;
  return staging_dir(install_dir) / package.url;
}

// The remaining bytes are measured at the actual destination (the delta one included), but free
// space is always checked on `staging_dir`.
Result<void> check_download_space(const fs::path& install_dir, const ChosenPackage& package, Staged kind) {
  const fs::path destination = staged_package_path(install_dir, package, kind);
  return require_disk_space(staging_dir(install_dir),
                            bytes_still_to_download(destination, package.size_bytes));
}

Result<FileDigest> download_into_staging(const std::string& channel, const fs::path& install_dir,
                                         const ChosenPackage& package, const ProgressCallback& progress,
                                         Staged kind) {
  const fs::path destination = staged_package_path(install_dir, package, kind);
  std::error_code error;
  // This also creates the url's own subdirectories: a url "linux/pkg.tar.zst" creates the linux
  // folder below staging.
  fs::create_directories(destination.parent_path(), error);
  if (error) return std::unexpected(error_from(error));
  return download_with_resume(package_download_url(channel, package), destination, package.sha256,
                              package.size_bytes, progress);
}

// No file is read here; the digest gathered while downloading is compared with the manifest's.
Result<void> verify_package(const FileDigest& package, const std::string& sha256,
                            std::string_view failure_context) {
  return with_context(verify_file_sha256(package, sha256), std::string(failure_context));
}

// The manifest's unpacked size wins. Otherwise the package file's size is used, and measuring it
// can fail.
Result<std::uint64_t> extraction_size(const fs::path& package,
                                      std::optional<std::uint64_t> unpacked_size_bytes) {
  if (unpacked_size_bytes) return *unpacked_size_bytes;
  std::error_code error;
  const std::uint64_t size = fs::file_size(package, error);
  if (error) return fail_with(fmt::format("Failed to measure {}", package.string()), error_from(error));
  return size;
}

// Two thresholds are checked in order. With a backup need of 200 MB and an unpacked tree of 500
// MB, the first requires 200 MB and the second 700 MB.
Result<void> check_apply_space(const fs::path& install_dir, const fs::path& package,
                               std::optional<std::uint64_t> unpacked_size_bytes) {
  // The previous backup is brought up to date in place: only what differs is written again.
  auto backup_size = backup_bytes_needed(install_dir);
  if (!backup_size) return std::unexpected(std::move(backup_size.error()));
  auto unpacked_size = extraction_size(package, unpacked_size_bytes);
  if (!unpacked_size) return std::unexpected(std::move(unpacked_size.error()));
  // The backup is written first and stays while the tree is unpacked beside it.
  if (auto space = require_disk_space(install_dir, *backup_size); !space) return space;
  return require_disk_space(install_dir, *backup_size + *unpacked_size);
}

// The in-memory status changes even if saving fails.
Result<void> record_apply_start(UpdateState& state, const fs::path& state_file) {
  state.status = UpdateStatus::Applying;
  return save_state(state, state_file);
}

// `before_copy` runs before `build_backup`, even when the backup then fails.
Result<void> take_backup(const fs::path& install_dir, const std::function<void()>& before_copy) {
  call(before_copy);
  return build_backup(install_dir);
}

// Dropped paths are removed only after a successful extraction; a failed extraction returns at
// once.
Result<void> extract_into_installation(const fs::path& package, const fs::path& install_dir) {
  if (auto extracted = extract_package(package, install_dir); !extracted) return extracted;
  // Unpacking only adds and replaces: what the previous version had and this one dropped goes now.
  return delta::remove_paths_dropped_since_backup(install_dir);
}

Result<void> save_local_manifest(const fs::path& install_dir, std::string_view text,
                                 const AtomicWriteMessages& messages) {
  return write_file_atomic(local_manifest_path(install_dir), text, messages);
}

// Never fails the update: any error from `self_update` is only logged.
void replace_updater(const fs::path& install_dir, std::string_view log_target) {
  if (auto replaced = self_update(install_dir); !replaced) {
    log::warn(log_target, "Self-update skipped: {}", replaced.error().message());
  }
}

// The bundle is checked first, then the bare binary; only when neither exists is a warning logged.
// The listing is left out when the directory cannot be read.
void log_post_extraction_check(const fs::path& install_dir, std::string_view log_target) {
  if (path_exists(install_dir / kClientBundleName)) {
    log::info(log_target, "Post-extraction OK: {} found", kClientBundleName);
    return;
  }
  if (path_exists(install_dir / kClientName)) {
    log::info(log_target, "Post-extraction OK: {} binary found (no .app bundle)", kClientName);
    return;
  }
  log::warn(log_target, "Post-extraction WARNING: neither {} nor {} found in {}", kClientBundleName,
            kClientName, install_dir.string());
  if (auto listing = listing_text(install_dir)) log::warn(log_target, "Install dir contents: {}", *listing);
}

// Durability comes first, and a sync failure returns before the state is touched, so Pending is
// only saved after the files are on disk.
Result<void> mark_pending(const fs::path& install_dir, UpdateState& state, const fs::path& state_file) {
  if (auto durable = make_installation_durable(install_dir); !durable) return durable;
  state.status = UpdateStatus::Pending;
  state.applied_at = now_utc();
  // Resets the start count for the newly applied version.
  state.startup_attempts = 0;
  if (auto saved = save_state(state, state_file); !saved) return saved;
  // A named test seam, reached only after the Pending state was saved.
  kill_point("pending-saved");
  return {};
}

// A staging directory that does not exist is no error: `remove_all` then removes nothing and
// reports no failure.
Result<void> remove_staging(const fs::path& staging) {
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) return std::unexpected(error_from(error));
  return {};
}

// There are three outcomes: no bundle in the manifest succeeds without a download, a bundle that
// verifies fires `already_current`, and anything else goes through `download_bundle`.
Result<void> update_asset_bundle(const Manifest& manifest, const std::string& channel,
                                 const fs::path& install_dir, std::string_view log_target,
                                 const AssetBundleHooks& hooks) {
  if (!has_asset_bundle(manifest)) {
    log::info(log_target, "No standalone asset bundle in manifest (legacy bundled mode)");
    return {};
  }
  const fs::path bundle = asset_bundle_path(install_dir);
  if (check_existing_bundle(bundle, *manifest.asset_sha256, log_target) == BundleOnDisk::Current) {
    call(hooks.already_current);
    return {};
  }
  return download_bundle(manifest, channel, bundle, log_target, hooks);
}

}  // namespace bm
