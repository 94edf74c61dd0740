// The update steps that the console flow and the window worker share: the installed version and
// tool type, the package choice, the Downloading record, the backup and the asset bundle.
#include "update/steps.hpp"

#include <algorithm>

#include "build_info.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

bool holds_player_package(const Manifest& manifest) {
  return std::ranges::any_of(manifest.files, [](const FileInfo& file) {
    return file.platform == kPlatformKey && file.available && file.url &&
           is_player_package_url(*file.url);
  });
}

bool has_asset_bundle(const Manifest& manifest) {
  return manifest.asset_url && manifest.asset_sha256 && manifest.asset_size_bytes;
}

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

enum class BundleOnDisk { Current, Stale };

// An existing bundle that verifies is kept; any failure to verify it (wrong digest, unreadable)
// only means it is downloaded again.
BundleOnDisk check_existing_bundle(const fs::path& bundle, const std::string& sha256,
                                   std::string_view log_target) {
  std::error_code error;
  if (!fs::exists(bundle, error)) {
    log::info(log_target, "{} not found, downloading", kAssetBundleName);
    return BundleOnDisk::Stale;
  }
  if (verify_file_sha256(bundle, sha256)) {
    log::info(log_target, "{} already up to date (hash matches)", kAssetBundleName);
    return BundleOnDisk::Current;
  }
  log::info(log_target, "{} hash mismatch, re-downloading", kAssetBundleName);
  return BundleOnDisk::Stale;
}

Result<void> download_bundle(const Manifest& manifest, const std::string& channel,
                             const fs::path& bundle, std::string_view log_target,
                             const AssetBundleHooks& hooks) {
  const std::string& url = *manifest.asset_url;
  const std::string& sha256 = *manifest.asset_sha256;
  const std::uint64_t size = *manifest.asset_size_bytes;
  log::info(log_target, "Downloading {} ({} bytes)...", url, size);
  call(hooks.download_starting);
  const ProgressCallback progress = hooks.progress ? hooks.progress : [](double) {};
  auto downloaded = download_with_resume(download_base_url(channel) + "/" + url, bundle, sha256,
                                         size, progress);
  if (!downloaded) return std::unexpected(downloaded.error());
  call(hooks.download_finished);
  auto verified = with_context(verify_file_sha256(*downloaded, sha256),
                               "Asset bundle SHA-256 verification failed");
  if (!verified) return verified;
  log::info(log_target, "Asset bundle downloaded and verified");
  return {};
}

}  // namespace

Result<std::optional<Manifest>> read_local_manifest(const fs::path& install_dir) {
  const fs::path local = local_manifest_path(install_dir);
  std::error_code error;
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
  return ChosenPackage{*entry->url, *entry->sha256, *entry->size_bytes};
}

Result<void> record_download_start(UpdateState& state, const fs::path& state_file,
                                   const std::string& new_version, const std::string& old_version) {
  state.status = UpdateStatus::Downloading;
  state.new_version = new_version;
  state.old_version = old_version;
  return save_state(state, state_file);
}

Result<void> take_backup(const fs::path& install_dir) {
  const fs::path backup = backup_dir(install_dir);
  std::error_code error;
  fs::remove_all(backup, error);
  if (error) return std::unexpected(error_from(error));
  return copy_dir_recursive(install_dir, backup, PROTECTED_NAMES);
}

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
