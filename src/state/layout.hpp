// The installation directory's fixed entry names and the two tree operations the update
// operations share: the backup copy (with excluded names at every depth) and the restore.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "error.hpp"

namespace bm {

namespace fs = std::filesystem;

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

inline fs::path staging_dir(const fs::path& install_dir) { return install_dir / kStagingName; }
inline fs::path backup_dir(const fs::path& install_dir) { return install_dir / kBackupName; }
inline fs::path state_path(const fs::path& install_dir) { return install_dir / kStateName; }
inline fs::path local_manifest_path(const fs::path& install_dir) { return install_dir / kManifestName; }
inline fs::path asset_bundle_path(const fs::path& install_dir) { return install_dir / kAssetBundleName; }
inline fs::path updater_candidate_path(const fs::path& install_dir) { return install_dir / kUpdaterName; }
inline fs::path client_path(const fs::path& install_dir) { return install_dir / kClientName; }
inline fs::path log_path(const fs::path& install_dir) { return install_dir / kLogName; }

// Copies the tree below `source` into `destination` (created with its parents), skipping every
// entry whose name is in `excluded`. Links to directories are copied as directories, links to
// files as the target's contents; permission bits are kept. The first error ends the copy.
[[nodiscard]] Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                              std::span<const std::string_view> excluded);

// Empties the installation except the protected names (links are removed, never followed), then
// copies the backup into it.
[[nodiscard]] Result<void> restore_installation(const fs::path& install_dir, const fs::path& backup);

}  // namespace bm
