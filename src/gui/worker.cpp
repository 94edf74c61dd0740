// The window worker's sequence. It differs from the console flow on purpose: it runs its own
// crash-loop rollback and then starts the client anyway, installs exactly the file it downloaded,
// handles the asset bundle before it writes the fetched manifest as the new local copy, and always
// ends by starting the client. Progress milestones: 0.05 checking, 0.1-0.5 package download, 0.52
// verifying, 0.55 backup, 0.6 installing, 0.65-0.85 assets, 0.9 finalizing, 1.0 done.
//
// The worker owns the run's UpdateState; it shares nothing with the window but the message queue
// and the cancel flag.
#include "gui/worker.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_info.hpp"
#include "download.hpp"
#include "extract.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "platform/linux.hpp"
#include "self_update.hpp"
#include "signature.hpp"
#include "state/layout.hpp"
#include "state/update_state.hpp"
#include "update/steps.hpp"

namespace bm::gui {

namespace {

constexpr const char* kRollbackReason = "Rollback due to crash loop";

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

// The length of the UTF-8 sequence that `lead` starts, or 0 when no sequence starts with it.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `sequence` is one well-formed UTF-8 character: no overlong form, no surrogate, nothing
// above U+10FFFF.
bool valid_utf8_sequence(std::string_view sequence) {
  auto lead = static_cast<unsigned char>(sequence[0]);
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    auto next = static_cast<unsigned char>(sequence[k]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (k == 1 && lead == 0xE0) low = 0xA0;
    if (k == 1 && lead == 0xED) high = 0x9F;
    if (k == 1 && lead == 0xF0) low = 0x90;
    if (k == 1 && lead == 0xF4) high = 0x8F;
    if (next < low || next > high) return false;
  }
  return true;
}

// File names are bytes; the log wants text. Each byte that starts no valid character becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(bytes[i]));
    if (length > 0 && i + length <= bytes.size() && valid_utf8_sequence(bytes.substr(i, length))) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

// The entries of the installation directory, quoted, in listing order; unreadable entries are left out.
std::optional<std::string> listing_text(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    names.push_back(fmt::format("\"{}\"", lossy_utf8(entries->path().filename().native())));
  }
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// Only logs: a package without the client is noticed here, and the launch at the end then fails.
void log_post_extraction_check(const fs::path& install_dir) {
  if (path_exists(install_dir / kClientBundleName)) {
    log::info(log::kGui, "Post-extraction OK: {} found", kClientBundleName);
    return;
  }
  if (path_exists(install_dir / kClientName)) {
    log::info(log::kGui, "Post-extraction OK: {} binary found (no .app bundle)", kClientName);
    return;
  }
  log::warn(log::kGui, "Post-extraction WARNING: neither {} nor {} found in {}", kClientBundleName,
            kClientName, install_dir.string());
  if (auto listing = listing_text(install_dir)) log::warn(log::kGui, "Install dir contents: {}", *listing);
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
  void status(std::string text) const { sender_.send(SetStatus{std::move(text)}); }
  void progress(float fraction) const { sender_.send(SetProgress{fraction}); }
  Result<void> save() const { return save_state(state_, state_file_); }

  Result<void> roll_back_and_launch();
  Result<void> launch_up_to_date(const std::string& installed_version);
  void announce_update(const Manifest& remote, const InstalledVersion& installed) const;
  Result<void> install_update(const Manifest& remote, const std::string& installed_version);
  Result<FileDigest> download_package(const ChosenPackage& package) const;
  Result<void> unpack(const fs::path& archive) const;
  Result<void> update_assets(const Manifest& remote) const;
  Result<void> save_local_manifest(const Manifest& remote) const;
  void replace_updater() const;
  Result<void> mark_pending();
  Result<void> start_client_and_finish() const;

  const std::string& channel_;
  const fs::path& install_dir_;
  const MessageSender& sender_;
  const CancelFlag& cancel_flag_;
  fs::path state_file_;
  UpdateState state_;
};

Result<void> Worker::run() {
  // A broken state file must not keep the player from the game: it counts as the default state.
  if (auto loaded = load_state(state_file_)) state_ = *loaded;
  auto crash_loop = check_crash_loop(state_, state_file_);
  if (!crash_loop) return std::unexpected(crash_loop.error());
  if (*crash_loop == CrashLoop::Detected) return roll_back_and_launch();
  if (cancelled()) return {};

  status("Checking for updates...");
  progress(0.05f);
  std::string url = manifest_url(channel_);
  log::info(log::kGui, "Fetching manifest from {}", url);
  auto remote = with_context(fetch_manifest(url), "Failed to fetch update manifest");
  if (!remote) return std::unexpected(remote.error());
  if (cancelled()) return {};

  verify_manifest_signature(remote->signature, channel_);
  auto installed = read_installed_version(install_dir_, log::kGui);
  if (!installed) return std::unexpected(installed.error());
  if (remote->version == installed->version && installed->tool_type_matches) {
    return launch_up_to_date(installed->version);
  }
  announce_update(*remote, *installed);
  if (cancelled()) return {};
  return install_update(*remote, installed->version);
}

// Unlike the console's rollback, a missing backup is no error here: the player still gets the game.
Result<void> Worker::roll_back_and_launch() {
  status("Rolling back...");
  log::warn(log::kGui, "Crash loop detected! Rolling back...");
  fs::path backup = backup_dir(install_dir_);
  if (path_exists(backup)) {
    if (auto restored = restore_installation(install_dir_, backup); !restored) return restored;
    state_.status = UpdateStatus::RolledBack;
    state_.error = kRollbackReason;
    if (auto saved = save(); !saved) return saved;
  }
  sender_.send(Launching{});
  return start_client_and_finish();
}

Result<void> Worker::launch_up_to_date(const std::string& installed_version) {
  log::info(log::kGui, "Up to date: {} (tool type matches)", installed_version);
  status(fmt::format("Up to date ({})", installed_version));
  progress(1.0f);
  sender_.send(Launching{});
  return start_client_and_finish();
}

void Worker::announce_update(const Manifest& remote, const InstalledVersion& installed) const {
  if (remote.version == installed.version) {
    log::info(log::kGui, "Re-downloading: version {} same but local manifest has wrong tool type packages",
              installed.version);
    status(fmt::format("Re-downloading {} packages...", build::kToolId));
    return;
  }
  std::string text = fmt::format("Updating {} → {}", installed.version, remote.version);
  log::info(log::kGui, "{}", text);
  status(std::move(text));
}

Result<void> Worker::install_update(const Manifest& remote, const std::string& installed_version) {
  auto package = choose_package(remote, fmt::format("No package for platform: {}", kPlatformKey));
  if (!package) return std::unexpected(package.error());
  if (auto saved = record_download_start(state_, state_file_, remote.version, installed_version); !saved) {
    return saved;
  }
  auto archive = download_package(*package);
  if (!archive) return std::unexpected(archive.error());
  if (cancelled()) return {};

  status("Verifying...");
  progress(0.52f);
  if (auto verified = with_context(verify_file_sha256(*archive, package->sha256), "Package verification failed");
      !verified) {
    return verified;
  }
  if (cancelled()) return {};

  status("Creating backup...");
  progress(0.55f);
  state_.status = UpdateStatus::Applying;
  if (auto saved = save(); !saved) return saved;
  if (auto backed_up = take_backup(install_dir_); !backed_up) return backed_up;
  if (cancelled()) return {};

  if (auto unpacked = unpack(archive->path); !unpacked) return unpacked;
  if (cancelled()) return {};

  if (auto assets = update_assets(remote); !assets) return assets;
  if (auto saved = save_local_manifest(remote); !saved) return saved;
  replace_updater();
  if (auto marked = mark_pending(); !marked) return marked;

  progress(1.0f);
  status("Update complete!");
  sender_.send(Launching{});
  log::info(log::kGui, "Launching {} from {}", kClientBundleName, install_dir_.string());
  return start_client_and_finish();
}

// The package goes to .staging under its manifest url, so an interrupted download resumes next run.
Result<FileDigest> Worker::download_package(const ChosenPackage& package) const {
  std::error_code ec;
  fs::create_directories(staging_dir(install_dir_), ec);
  if (ec) return std::unexpected(error_from(ec));
  fs::path destination = staging_dir(install_dir_) / package.url;
  std::string url = download_base_url(channel_) + "/" + package.url;
  log::info(log::kGui, "Downloading: {} ({} bytes)", url, package.size_bytes);
  status("Downloading...");
  auto downloaded = download_with_resume(url, destination, package.sha256, package.size_bytes,
                                         progress_between(sender_, 0.1, 0.4));
  if (!downloaded) return std::unexpected(downloaded.error());
  return downloaded;
}

Result<void> Worker::unpack(const fs::path& archive) const {
  status("Installing...");
  progress(0.6f);
  log::info(log::kGui, "Extracting {} to {}", archive.string(), install_dir_.string());
  if (auto extracted = extract_package(archive, install_dir_); !extracted) return extracted;
  log_post_extraction_check(install_dir_);
  return {};
}

Result<void> Worker::update_assets(const Manifest& remote) const {
  AssetBundleHooks hooks{
      .already_current = [this] { progress(0.85f); },
      .download_starting = [this] { status("Downloading assets..."); },
      .progress = progress_between(sender_, 0.65, 0.2),
      .download_finished = [] {},
  };
  return update_asset_bundle(remote, channel_, install_dir_, log::kGui, hooks);
}

// Written through a synced temporary file and a rename: a crash mid-write must not leave a
// truncated manifest.json, which every later run would refuse to read.
Result<void> Worker::save_local_manifest(const Manifest& remote) const {
  fs::path path = local_manifest_path(install_dir_);
  fs::path temporary = path;
  temporary += ".tmp";
  if (auto written = write_file_atomic(path, temporary, serialize_manifest(remote)); !written) {
    return written;
  }
  log::info(log::kGui, "Saved remote manifest (version: {}, channel: {})", remote.version, remote.channel);
  return {};
}

// A failed replacement keeps the old updater, which still works; the game update goes on.
void Worker::replace_updater() const {
  status("Finalizing...");
  progress(0.9f);
  if (auto replaced = self_update(install_dir_); !replaced) {
    log::warn(log::kGui, "Self-update skipped: {}", replaced.error().message());
  }
}

Result<void> Worker::mark_pending() {
  state_.status = UpdateStatus::Pending;
  state_.applied_at = now_utc();
  state_.startup_attempts = 0;
  if (auto saved = save(); !saved) return saved;
  std::error_code ignored;
  fs::remove_all(staging_dir(install_dir_), ignored);
  return {};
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
