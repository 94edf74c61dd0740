// The console's words for the update: every log line and error message that the console flow and
// `apply` write where the window worker says something else. The worker's own words live beside it
// (gui/worker_texts.hpp).
#pragma once

namespace bm::console_text {

inline constexpr const char* kChecking = "Checking for updates...";
inline constexpr const char* kFetchFailed = "Failed to fetch remote manifest";
inline constexpr const char* kUpToDate = "Already up to date: {}";
inline constexpr const char* kRedownloading =
    "Re-downloading: version {} same but local manifest has wrong tool type packages";
inline constexpr const char* kUpdating = "Updating: {} -> {}";
inline constexpr const char* kRepairing = "Repairing: {} -> {} from the full package";
inline constexpr const char* kNoPackage = "No package available for platform: {}";
inline constexpr const char* kDownloading = "Downloading {} ({} bytes)...";
inline constexpr const char* kDownloadProgressLabel = "Downloading";
inline constexpr const char* kVerifying = "Verifying package integrity...";
inline constexpr const char* kVerifyFailed = "Package SHA-256 verification failed";
inline constexpr const char* kAssetProgressLabel = "Downloading assets";

inline constexpr const char* kApplying = "Applying update...";
inline constexpr const char* kCreatingBackup = "Creating backup...";
inline constexpr const char* kExtracting = "Extracting {}...";
inline constexpr const char* kPlacingDelta = "Applying delta {}...";
inline constexpr const char* kManifestWriteFailed = "Failed to write manifest.json";
inline constexpr const char* kManifestRenameFailed = "Failed to replace manifest.json";
inline constexpr const char* kCheckingSelfUpdate = "Checking for updater self-update...";
inline constexpr const char* kApplied = "Update applied successfully!";

}  // namespace bm::console_text
