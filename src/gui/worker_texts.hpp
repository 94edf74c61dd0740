// The window worker's words and its progress bar: the status lines and log lines it writes where
// the console says something else, and the fraction of the bar each step starts at. The console's
// words live beside its flow (update/console_texts.hpp).
#pragma once

namespace bm::gui::worker_text {

inline constexpr const char* kRollbackReason = "Rollback due to crash loop";
inline constexpr const char* kRollingBack = "Rolling back...";
inline constexpr const char* kCrashLoop = "Crash loop detected! Rolling back...";
inline constexpr const char* kChecking = "Checking for updates...";
inline constexpr const char* kFetching = "Fetching manifest from {}";
inline constexpr const char* kFetchFailed = "Failed to fetch update manifest";
inline constexpr const char* kUpToDateLog = "Up to date: {} (tool type matches)";
inline constexpr const char* kUpToDate = "Up to date ({})";
inline constexpr const char* kRedownloadingLog =
    "Re-downloading: version {} same but local manifest has wrong tool type packages";
inline constexpr const char* kRedownloading = "Re-downloading {} packages...";
inline constexpr const char* kUpdating = "Updating {} → {}";
inline constexpr const char* kNoPackage = "No package for platform: {}";
inline constexpr const char* kDownloadingLog = "Downloading: {} ({} bytes)";
inline constexpr const char* kDownloading = "Downloading...";
inline constexpr const char* kVerifying = "Verifying...";
inline constexpr const char* kVerifyFailed = "Package verification failed";
inline constexpr const char* kCreatingBackup = "Creating backup...";
inline constexpr const char* kInstalling = "Installing...";
inline constexpr const char* kExtractingLog = "Extracting {} to {}";
inline constexpr const char* kPlacingDeltaLog = "Applying delta {} to {}";
inline constexpr const char* kDownloadingAssets = "Downloading assets...";
inline constexpr const char* kSavedManifest = "Saved remote manifest (version: {}, channel: {})";
inline constexpr const char* kFinalizing = "Finalizing...";
inline constexpr const char* kComplete = "Update complete!";
inline constexpr const char* kLaunchingLog = "Launching {} from {}";

}  // namespace bm::gui::worker_text

namespace bm::gui {

// Where each step puts the window's bar. The two downloads fill a stretch: from `start`, `span` long.
struct ProgressMilestones {
  float checking = 0.05f;
  float package_download_start = 0.1f;
  float package_download_span = 0.4f;
  float verifying = 0.52f;
  float backup = 0.55f;
  float installing = 0.6f;
  float assets_download_start = 0.65f;
  float assets_download_span = 0.2f;
  float assets_current = 0.85f;
  float finalizing = 0.9f;
  float done = 1.0f;
};
inline constexpr ProgressMilestones kProgress{};

}  // namespace bm::gui
