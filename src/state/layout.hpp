// The installation directory's fixed entry names and the paths built from them.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace bm {

inline constexpr std::string_view kClientName = "Brindlemar";
inline constexpr std::string_view kClientBundleName = "Brindlemar.app";
inline constexpr std::string_view kUpdaterName = "bm-updater";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kAssetBundleName = "assets.bmpak";
inline constexpr std::string_view kStateName = "update-state.json";
inline constexpr std::string_view kLogName = "updater.log";
inline constexpr std::string_view kStagingName = ".staging";
inline constexpr std::string_view kBackupName = ".backup";

// Never copied into a backup, at any depth; kept by a restore at the top level.
inline constexpr std::array<std::string_view, 3> PROTECTED_NAMES = {".staging", ".backup",
                                                                     "update-state.json"};

inline std::filesystem::path staging_dir(const std::filesystem::path& install_dir) { return install_dir / kStagingName; }
// A delta package and the files built from it, below the staging directory.
inline std::filesystem::path delta_staging_dir(const std::filesystem::path& install_dir) { return install_dir / kStagingName / "delta"; }
inline std::filesystem::path delta_build_dir(const std::filesystem::path& install_dir) { return delta_staging_dir(install_dir) / "build"; }
inline std::filesystem::path backup_dir(const std::filesystem::path& install_dir) { return install_dir / kBackupName; }
inline std::filesystem::path state_path(const std::filesystem::path& install_dir) { return install_dir / kStateName; }
inline std::filesystem::path local_manifest_path(const std::filesystem::path& install_dir) { return install_dir / kManifestName; }
inline std::filesystem::path asset_bundle_path(const std::filesystem::path& install_dir) { return install_dir / kAssetBundleName; }
inline std::filesystem::path updater_candidate_path(const std::filesystem::path& install_dir) { return install_dir / kUpdaterName; }
inline std::filesystem::path client_path(const std::filesystem::path& install_dir) { return install_dir / kClientName; }
inline std::filesystem::path log_path(const std::filesystem::path& install_dir) { return install_dir / kLogName; }

}  // namespace bm
