// The console update flow: the pipeline's steps in the console's order, reported as log lines and
// a progress line; a delta, when the manifest offers one from the installed version, is tried
// before the full package, which it falls back to. Each failure leaves what the next run needs to
// finish the job: the state of the last saved step, the partial download and its sidecar, the
// backup.
#include "update/flow.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "logging.hpp"
#include "manifest.hpp"
#include "platform/linux.hpp"
#include "state/layout.hpp"
#include "update/apply.hpp"
#include "update/console_texts.hpp"
#include "update/delta.hpp"
#include "update/resume.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

namespace text = console_text;

// The progress line is rewritten in place; a line feed ends it once the download is done.
void end_progress_line(Output output) {
  if (output == Output::Json) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Logs the decision; true when there is something to download.
bool announce(UpdateDecision decision, const Manifest& remote, const InstalledVersion& installed,
              Purpose purpose) {
  if (purpose == Purpose::Repair) {
    log::info(log::kMain, text::kRepairing, installed.version, remote.version);
    return true;
  }
  switch (decision) {
    case UpdateDecision::UpToDate:
      log::info(log::kMain, text::kUpToDate, installed.version);
      return false;
    case UpdateDecision::Redownload:
      log::info(log::kMain, text::kRedownloading, installed.version);
      return true;
    case UpdateDecision::Update:
      log::info(log::kMain, text::kUpdating, installed.version, remote.version);
      return true;
  }
  return false;
}

Result<void> download_and_verify(const std::string& channel, const std::filesystem::path& install_dir,
                                 const ChosenPackage& package, Output output) {
  log::info(log::kMain, text::kDownloading, package.url, package.size_bytes);
  auto progress = console_progress(text::kDownloadProgressLabel, output == Output::Json);
  auto downloaded = download_into_staging(channel, install_dir, package, progress);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  end_progress_line(output);
  log::info(log::kMain, text::kVerifying);
  return verify_package(*downloaded, package.sha256, text::kVerifyFailed);
}

// The delta path of an update: download, verify, build in staging, apply. Anything wrong with the
// delta before the installation is touched falls back to the full package; a network failure ends
// the run like the package's, and the next run resumes the delta.
Result<DeltaOutcome> update_by_delta(const std::string& channel, const std::filesystem::path& install_dir,
                                     UpdateState& state, const std::filesystem::path& state_file,
                                     const Manifest& remote, const ChosenDelta& delta, Output output) {
  if (auto space = check_download_space(install_dir, delta.package, Staged::Delta); !space) {
    return std::unexpected(std::move(space.error()));
  }
  if (auto saved = record_download_start(state, state_file, remote.version, delta.from_version); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  log::info(log::kMain, kDownloadingDelta, delta.from_version, delta.package.size_bytes);
  auto progress = console_progress(text::kDownloadProgressLabel, output == Output::Json);
  auto downloaded = download_into_staging(channel, install_dir, delta.package, progress, Staged::Delta);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  end_progress_line(output);
  log::info(log::kMain, text::kVerifying);
  auto prepared = verify_and_prepare_delta(*downloaded, delta, install_dir, remote.version);
  if (!prepared) {
    fall_back_from_delta(install_dir, prepared.error(), log::kMain);
    return DeltaOutcome::FellBack;
  }
  auto applied = apply_delta_update(install_dir, state, state_file, *prepared,
                                    staged_package_path(install_dir, delta.package, Staged::Delta));
  if (!applied) return std::unexpected(std::move(applied.error()));
  return DeltaOutcome::Finished;
}

Result<void> update_assets(const Manifest& remote, const std::string& channel,
                           const std::filesystem::path& install_dir, Output output) {
  AssetBundleHooks hooks{
      .already_current = {},
      .download_starting = {},
      .progress = console_progress(text::kAssetProgressLabel, output == Output::Json),
      .download_finished = [output] { end_progress_line(output); },
  };
  return update_asset_bundle(remote, channel, install_dir, log::kMain, hooks);
}

Result<void> finish(const std::filesystem::path& install_dir, Launch launch) {
  if (launch == Launch::No) return {};
  return launch_client(install_dir);
}

// After the apply: the asset bundle brought up to date, then the launch.
Result<void> finish_updated(const Manifest& remote, const std::string& channel,
                            const std::filesystem::path& install_dir, Launch launch, Output output) {
  if (auto assets = update_assets(remote, channel, install_dir, output); !assets) return assets;
  return finish(install_dir, launch);
}

// The package is already downloaded and verified, and the state must stay `applying` until the
// apply is done: a run that died now must find it unfinished again.
Result<void> finish_interrupted(const InterruptedApply& interrupted, const Manifest& remote,
                                const std::string& channel, const std::filesystem::path& install_dir,
                                UpdateState& state, const std::filesystem::path& state_file,
                                Launch launch, Output output) {
  auto applied = apply_update(staging_dir(install_dir), install_dir, state, state_file,
                              interrupted.package_path, interrupted.backup);
  if (!applied) return applied;
  return finish_updated(remote, channel, install_dir, launch, output);
}

}  // namespace

Result<void> run_update(const std::string& channel, const std::filesystem::path& install_dir,
                        UpdateState& state, const std::filesystem::path& state_file, Launch launch,
                        Output output, Purpose purpose) {
  log::info(log::kMain, text::kChecking);
  auto remote = fetch_checked_manifest(manifest_url(channel), channel, install_dir, text::kFetchFailed);
  if (!remote) return std::unexpected(remote.error());
  auto interrupted = resume_interrupted_apply(*remote, install_dir, state, state_file, log::kMain);
  if (!interrupted) return std::unexpected(interrupted.error());
  if (*interrupted) {
    return finish_interrupted(**interrupted, *remote, channel, install_dir, state, state_file, launch, output);
  }
  auto installed = read_installed_version(install_dir, log::kMain);
  if (!installed) return std::unexpected(installed.error());
  const UpdateDecision decision = decide_update(*remote, *installed);
  if (!announce(decision, *remote, *installed, purpose)) return finish(install_dir, launch);

  auto package = choose_package(*remote, fmt::format(text::kNoPackage, kPlatformKey));
  if (!package) return std::unexpected(package.error());
  // A repair distrusts the installed files that a delta would build on.
  auto delta = purpose == Purpose::Repair ? std::nullopt
                                          : choose_delta(*remote, *package, decision, *installed, install_dir);
  if (delta) {
    auto outcome = update_by_delta(channel, install_dir, state, state_file, *remote, *delta, output);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome == DeltaOutcome::Finished) return finish_updated(*remote, channel, install_dir, launch, output);
  }
  if (auto space = check_download_space(install_dir, *package); !space) return space;
  if (auto saved = record_download_start(state, state_file, remote->version, installed->version); !saved) return saved;
  if (auto verified = download_and_verify(channel, install_dir, *package, output); !verified) return verified;
  auto applied = apply_update(staging_dir(install_dir), install_dir, state, state_file,
                              staged_package_path(install_dir, *package), BackupChoice::TakeNew,
                              package->unpacked_size_bytes);
  if (!applied) return applied;
  return finish_updated(*remote, channel, install_dir, launch, output);
}

}  // namespace bm
