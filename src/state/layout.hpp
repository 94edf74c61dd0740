// The installation directory's fixed entry names and the tree operations the update operations
// share: the backup copy (with excluded names at every depth), the backup that is complete or
// absent, the restore, and the sync that makes an apply durable.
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
// entry whose name is in `excluded`. Symbolic links are copied as links (never followed);
// permission bits are kept. The first error ends the copy and names its path ("copy {path}").
[[nodiscard]] Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                              std::span<const std::string_view> excluded);

// Empties the installation except the protected names (links are removed, never followed), then
// copies the backup into it, manifest.json last, and syncs. The backup is left as it was, so a
// restore that is cut short is finished by running it again.
[[nodiscard]] Result<void> restore_installation(const fs::path& install_dir, const fs::path& backup);

// Replaces .backup by a complete, synced copy of the installation without the protected names,
// built under .staging/.backup.partial first. Errors: "Failed to create backup" around the step
// and path that failed ("copy {path}: No space left on device").
[[nodiscard]] Result<void> build_backup(const fs::path& install_dir);

// One sync of the file system holding the installation: called before `pending` is saved, so
// that an update claimed as applied is on disk.
[[nodiscard]] Result<void> make_installation_durable(const fs::path& install_dir);

}  // namespace bm
