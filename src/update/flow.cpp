// The console update flow: decide from the remote and the local manifest whether to update, then
// download the package into .staging with resume, verify it, apply it, bring the asset bundle up
// to date and start the client. Each failure leaves what the next run needs to finish the job: the
// state of the last saved step, the partial download and its sidecar, the backup.
#include "update/flow.hpp"

#include <cstdio>
#include <system_error>

#include "build_info.hpp"
#include "download.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "platform/linux.hpp"
#include "signature.hpp"
#include "state/layout.hpp"
#include "update/apply.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

// The progress line is rewritten in place; a line feed ends it once the download is done.
void end_progress_line(Output output) {
  if (output == Output::Json) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<void> download_package(const std::string& channel, const std::filesystem::path& install_dir,
                              const ChosenPackage& package, const std::filesystem::path& destination,
                              Output output) {
  std::error_code ec;
  std::filesystem::create_directories(staging_dir(install_dir), ec);
  if (ec) return std::unexpected(error_from(ec));
  log::info(log::kMain, "Downloading {} ({} bytes)...", package.url, package.size_bytes);
  auto downloaded = download_with_resume(download_base_url(channel) + "/" + package.url, destination,
                                         package.sha256, package.size_bytes,
                                         console_progress("Downloading", output == Output::Json));
  if (!downloaded) return std::unexpected(downloaded.error());
  end_progress_line(output);
  log::info(log::kMain, "Verifying package integrity...");
  return with_context(verify_file_sha256(*downloaded, package.sha256),
                      "Package SHA-256 verification failed");
}

Result<void> finish(const std::filesystem::path& install_dir, Launch launch) {
  if (launch == Launch::No) return {};
  return launch_client(install_dir);
}

}  // namespace

Result<void> run_update(const std::string& channel, const std::filesystem::path& install_dir,
                        UpdateState& state, const std::filesystem::path& state_file, Launch launch,
                        Output output) {
  log::info(log::kMain, "Checking for updates...");
  auto remote = with_context(fetch_manifest(manifest_url(channel)), "Failed to fetch remote manifest");
  if (!remote) return std::unexpected(remote.error());
  verify_manifest_signature(remote->signature, channel);

  auto installed = read_installed_version(install_dir, log::kMain);
  if (!installed) return std::unexpected(installed.error());
  if (remote->version == installed->version) {
    if (installed->tool_type_matches) {
      log::info(log::kMain, "Already up to date: {}", installed->version);
      return finish(install_dir, launch);
    }
    log::info(log::kMain, "Re-downloading: version {} same but local manifest has wrong tool type packages",
              installed->version);
  } else {
    log::info(log::kMain, "Updating: {} -> {}", installed->version, remote->version);
  }

  auto package = choose_package(*remote, fmt::format("No package available for platform: {}", kPlatformKey));
  if (!package) return std::unexpected(package.error());
  if (auto saved = record_download_start(state, state_file, remote->version, installed->version); !saved) {
    return saved;
  }
  std::filesystem::path destination = staging_dir(install_dir) / package->url;
  if (auto downloaded = download_package(channel, install_dir, *package, destination, output); !downloaded) {
    return downloaded;
  }
  if (auto applied = apply_update(staging_dir(install_dir), install_dir, state, state_file, destination);
      !applied) {
    return applied;
  }

  AssetBundleHooks hooks{
      .already_current = {},
      .download_starting = {},
      .progress = console_progress("Downloading assets", output == Output::Json),
      .download_finished = [output] { end_progress_line(output); },
  };
  if (auto assets = update_asset_bundle(*remote, channel, install_dir, log::kMain, hooks); !assets) {
    return assets;
  }
  return finish(install_dir, launch);
}

}  // namespace bm
