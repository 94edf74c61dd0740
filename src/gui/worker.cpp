// The update worker of window mode: the pipeline's steps in the window's order, reported as worker
// messages. It differs from the console flow on purpose: it runs its own crash-loop rollback and
// then starts the client anyway, installs exactly the file it downloaded, handles the asset bundle
// before it writes the fetched manifest as the new local copy, and always ends by starting the
// client. A delta, when the manifest offers one from the installed version, goes before the full
// package, which it falls back to. It reads the cancel flag at fixed points only and stops there, quietly, once the window
// has closed.
//
// The worker owns the run's UpdateState; it shares nothing with the window but the message queue
// and the cancel flag.
#include "gui/worker.hpp"

#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "build_info.hpp"
#include "gui/worker_texts.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "platform/install_lock.hpp"
#include "platform/linux.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"
#include "state/update_state.hpp"
#include "update/delta.hpp"
#include "update/resume.hpp"
#include "update/steps.hpp"

namespace bm::gui {

namespace fs = std::filesystem;

namespace {

namespace text = worker_text;

// Maps a download's own fraction onto the stretch of the window's bar that the download covers.
// Each callback holds its own sending end, so it stays valid for as long as the download runs.
ProgressCallback progress_between(const MessageSender& sender, double start, double span) {
  return [sender, start, span](double fraction) {
    sender.send(SetProgress{static_cast<float>(start + span * fraction)});
  };
}

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

class Worker {
 public:
  Worker(const std::string& channel, const fs::path& install_dir, const MessageSender& sender,
         const CancelFlag& cancel_flag)
      : channel_(channel), install_dir_(install_dir), sender_(sender), cancel_flag_(cancel_flag),
        state_file_(state_path(install_dir)) {}

  Result<void> run();

 private:
  // A cancel check: the window has closed, so stop here without a word.
  bool cancelled() const { return cancel_flag_.load(); }
  void status(std::string line) const { sender_.send(SetStatus{std::move(line)}); }
  void progress(float fraction) const { sender_.send(SetProgress{fraction}); }

  Result<void> roll_back_and_launch();
  Result<Manifest> fetch_manifest_step() const;
  Result<void> launch_up_to_date(const std::string& installed_version) const;
  void announce_update(UpdateDecision decision, const Manifest& remote,
                       const InstalledVersion& installed) const;
  Result<void> install_update(const Manifest& remote, const InstalledVersion& installed, UpdateDecision decision);
  Result<DeltaOutcome> install_delta(const Manifest& remote, const ChosenDelta& delta);
  Result<void> install_downloaded(const Manifest& remote, const fs::path& archive, BackupChoice backup);
  Result<void> install_with(const Manifest& remote, BackupChoice backup,
                            const std::function<Result<void>()>& place_files);
  Result<FileDigest> download(const ChosenPackage& package) const;
  Result<void> verify(const FileDigest& downloaded, const ChosenPackage& package) const;
  Result<void> back_up(BackupChoice choice);
  Result<void> unpack(const fs::path& archive) const;
  Result<void> place(const delta::PreparedDelta& prepared, const fs::path& delta_package) const;
  Result<void> update_assets(const Manifest& remote) const;
  Result<void> save_manifest(const Manifest& remote) const;
  void finalize() const;
  Result<void> mark_pending_and_clean();
  Result<void> complete_and_launch() const;
  Result<void> start_client_and_finish() const;

  const std::string& channel_;
  const fs::path& install_dir_;
  const MessageSender& sender_;
  const CancelFlag& cancel_flag_;
  fs::path state_file_;
  UpdateState state_;
};

Result<void> Worker::run() {
  // Held until the client is started: a second updater on this installation fails at once.
  auto lock = lock_installation(install_dir_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A broken state file must not keep the player from the game: it counts as the default state.
  if (auto loaded = load_state(state_file_)) state_ = *loaded;
  auto crash_loop = check_crash_loop(state_, state_file_);
  if (!crash_loop) return std::unexpected(crash_loop.error());
  if (*crash_loop == CrashLoop::Detected) return roll_back_and_launch();
  if (cancelled()) return {};

  auto remote = fetch_manifest_step();
  if (!remote || cancelled()) return remote ? Result<void>{} : std::unexpected(remote.error());
  auto interrupted = resume_interrupted_apply(*remote, install_dir_, state_, state_file_, log::kGui);
  if (!interrupted) return std::unexpected(interrupted.error());
  if (*interrupted) return install_downloaded(*remote, (*interrupted)->package_path, (*interrupted)->backup);
  auto installed = read_installed_version(install_dir_, log::kGui);
  if (!installed) return std::unexpected(installed.error());
  const UpdateDecision decision = decide_update(*remote, *installed);
  if (decision == UpdateDecision::UpToDate) return launch_up_to_date(installed->version);
  announce_update(decision, *remote, *installed);
  if (cancelled()) return {};
  return install_update(*remote, *installed, decision);
}

Result<void> Worker::install_update(const Manifest& remote, const InstalledVersion& installed,
                                    UpdateDecision decision) {
  auto package = choose_package(remote, fmt::format(text::kNoPackage, kPlatformKey));
  if (!package) return std::unexpected(package.error());
  if (auto delta = choose_delta(remote, *package, decision, installed, install_dir_)) {
    auto outcome = install_delta(remote, *delta);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome == DeltaOutcome::Finished || cancelled()) return {};
  }
  if (auto space = check_download_space(install_dir_, *package); !space) return space;
  if (auto saved = record_download_start(state_, state_file_, remote.version, installed.version); !saved) return saved;
  auto downloaded = download(*package);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (cancelled()) return {};
  if (auto verified = verify(*downloaded, *package); !verified || cancelled()) return verified;
  const fs::path staged = staged_package_path(install_dir_, *package);
  if (auto space = check_apply_space(install_dir_, staged, package->unpacked_size_bytes); !space) return space;
  return install_downloaded(remote, staged, BackupChoice::TakeNew);
}

// The delta path, with the same download progress and milestones as the package's. Anything
// wrong with the delta before the installation is touched falls back to the full package.
Result<DeltaOutcome> Worker::install_delta(const Manifest& remote, const ChosenDelta& delta) {
  if (auto space = check_download_space(install_dir_, delta.package, Staged::Delta); !space) {
    return std::unexpected(std::move(space.error()));
  }
  if (auto saved = record_download_start(state_, state_file_, remote.version, delta.from_version); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  log::info(log::kGui, kDownloadingDelta, delta.from_version, delta.package.size_bytes);
  status(text::kDownloading);
  auto downloaded = download_into_staging(
      channel_, install_dir_, delta.package,
      progress_between(sender_, kProgress.package_download_start, kProgress.package_download_span), Staged::Delta);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (cancelled()) return DeltaOutcome::Finished;
  status(text::kVerifying);
  progress(kProgress.verifying);
  auto prepared = verify_and_prepare_delta(*downloaded, delta, install_dir_, remote.version);
  if (!prepared) {
    fall_back_from_delta(install_dir_, prepared.error(), log::kGui);
    return DeltaOutcome::FellBack;
  }
  const fs::path staged = staged_package_path(install_dir_, delta.package, Staged::Delta);
  if (cancelled()) return DeltaOutcome::Finished;
  if (auto space = check_apply_space(install_dir_, staged, std::uint64_t{0}); !space) {
    return std::unexpected(std::move(space.error()));
  }
  auto installed = install_with(remote, BackupChoice::TakeNew, [&] { return place(*prepared, staged); });
  if (!installed) return std::unexpected(std::move(installed.error()));
  return DeltaOutcome::Finished;
}

// From the backup on: also where an interrupted apply is finished from its verified package.
Result<void> Worker::install_downloaded(const Manifest& remote, const fs::path& archive, BackupChoice backup) {
  return install_with(remote, backup, [&] { return unpack(archive); });
}

Result<void> Worker::install_with(const Manifest& remote, BackupChoice backup,
                                  const std::function<Result<void>()>& place_files) {
  if (auto backed_up = back_up(backup); !backed_up || cancelled()) return backed_up;
  if (auto placed = place_files(); !placed || cancelled()) return placed;
  if (auto assets = update_assets(remote); !assets) return assets;
  if (auto saved = save_manifest(remote); !saved) return saved;
  finalize();
  if (auto marked = mark_pending_and_clean(); !marked) return marked;
  return complete_and_launch();
}

// Unlike the console's rollback, a missing backup is no error here: the player still gets the game.
Result<void> Worker::roll_back_and_launch() {
  status(text::kRollingBack);
  log::warn(log::kGui, text::kCrashLoop);
  fs::path backup = backup_dir(install_dir_);
  if (path_exists(backup)) {
    if (auto restored = restore_installation(install_dir_, backup); !restored) return restored;
    state_.status = UpdateStatus::RolledBack;
    state_.error = text::kRollbackReason;
    if (auto saved = save_state(state_, state_file_); !saved) return saved;
  }
  sender_.send(Launching{});
  return start_client_and_finish();
}

Result<Manifest> Worker::fetch_manifest_step() const {
  status(text::kChecking);
  progress(kProgress.checking);
  const std::string url = manifest_url(channel_);
  log::info(log::kGui, text::kFetching, url);
  return fetch_checked_manifest(url, channel_, install_dir_, text::kFetchFailed);
}

Result<void> Worker::launch_up_to_date(const std::string& installed_version) const {
  log::info(log::kGui, text::kUpToDateLog, installed_version);
  status(fmt::format(text::kUpToDate, installed_version));
  progress(kProgress.done);
  sender_.send(Launching{});
  return start_client_and_finish();
}

void Worker::announce_update(UpdateDecision decision, const Manifest& remote,
                             const InstalledVersion& installed) const {
  if (decision == UpdateDecision::Redownload) {
    log::info(log::kGui, text::kRedownloadingLog, installed.version);
    status(fmt::format(text::kRedownloading, build::kToolId));
    return;
  }
  std::string line = fmt::format(text::kUpdating, installed.version, remote.version);
  log::info(log::kGui, "{}", line);
  status(std::move(line));
}

Result<FileDigest> Worker::download(const ChosenPackage& package) const {
  log::info(log::kGui, text::kDownloadingLog, package_download_url(channel_, package), package.size_bytes);
  status(text::kDownloading);
  return download_into_staging(
      channel_, install_dir_, package,
      progress_between(sender_, kProgress.package_download_start, kProgress.package_download_span));
}

Result<void> Worker::verify(const FileDigest& downloaded, const ChosenPackage& package) const {
  status(text::kVerifying);
  progress(kProgress.verifying);
  return verify_package(downloaded, package.sha256, text::kVerifyFailed);
}

Result<void> Worker::back_up(BackupChoice choice) {
  status(text::kCreatingBackup);
  progress(kProgress.backup);
  if (auto saved = record_apply_start(state_, state_file_); !saved) return saved;
  return prepare_backup(install_dir_, choice, log::kGui);
}

Result<void> Worker::unpack(const fs::path& archive) const {
  status(text::kInstalling);
  progress(kProgress.installing);
  log::info(log::kGui, text::kExtractingLog, archive.string(), install_dir_.string());
  if (auto extracted = extract_into_installation(archive, install_dir_); !extracted) return extracted;
  log_post_extraction_check(install_dir_, log::kGui);
  return {};
}

Result<void> Worker::place(const delta::PreparedDelta& prepared, const fs::path& delta_package) const {
  status(text::kInstalling);
  progress(kProgress.installing);
  log::info(log::kGui, text::kPlacingDeltaLog, delta_package.string(), install_dir_.string());
  if (auto placed = place_delta_into_installation(prepared, install_dir_); !placed) return placed;
  log_post_extraction_check(install_dir_, log::kGui);
  return {};
}

Result<void> Worker::update_assets(const Manifest& remote) const {
  AssetBundleHooks hooks{
      .already_current = [this] { progress(kProgress.assets_current); },
      .download_starting = [this] { status(text::kDownloadingAssets); },
      .progress = progress_between(sender_, kProgress.assets_download_start, kProgress.assets_download_span),
      .download_finished = [] {},
  };
  return update_asset_bundle(remote, channel_, install_dir_, log::kGui, hooks);
}

Result<void> Worker::save_manifest(const Manifest& remote) const {
  if (auto saved = save_local_manifest(install_dir_, serialize_manifest(remote)); !saved) return saved;
  log::info(log::kGui, text::kSavedManifest, remote.version, remote.channel);
  return {};
}

void Worker::finalize() const {
  status(text::kFinalizing);
  progress(kProgress.finalizing);
  replace_updater(install_dir_, log::kGui);
}

// The staging directory is only tidied here: a leftover is removed by the next update or cleanup.
Result<void> Worker::mark_pending_and_clean() {
  if (auto saved = mark_pending(install_dir_, state_, state_file_); !saved) return saved;
  (void)remove_staging(staging_dir(install_dir_));
  return {};
}

Result<void> Worker::complete_and_launch() const {
  progress(kProgress.done);
  status(text::kComplete);
  sender_.send(Launching{});
  log::info(log::kGui, text::kLaunchingLog, kClientBundleName, install_dir_.string());
  return start_client_and_finish();
}

Result<void> Worker::start_client_and_finish() const {
  if (auto started = spawn_client(install_dir_); !started) return started;
  sender_.send(Finished{});
  return {};
}

}  // namespace

Result<void> run_update_worker(const std::string& channel, const fs::path& install_dir,
                               const MessageSender& sender, const CancelFlag& cancel_flag) {
  return Worker(channel, install_dir, sender, cancel_flag).run();
}

void run_worker_thread(std::string channel, fs::path install_dir, MessageSender sender,
                       std::shared_ptr<const CancelFlag> cancel_flag) {
  auto result = run_update_worker(channel, install_dir, sender, *cancel_flag);
  if (!result) sender.send(ShowError{result.error().joined(": ")});
}

}  // namespace bm::gui
