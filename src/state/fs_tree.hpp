// The tree operations on an installation that the update steps share: the backup copy (with
// excluded names at every depth), the backup that is complete or absent, the restore, and the sync
// that makes an apply durable.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "error.hpp"

namespace bm {

// Copies the tree below `source` into `destination` (created with its parents), skipping every
// entry whose name is in `excluded`. Symbolic links are copied as links (never followed);
// permission bits are kept. The first error ends the copy and names its path ("copy {path}").
[[nodiscard]] Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                              std::span<const std::string_view> excluded);

// Empties the installation except the protected names (links are removed, never followed), then
// copies the backup into it, manifest.json last, and syncs. The backup is left as it was, so a
// restore that is cut short is finished by running it again.
[[nodiscard]] Result<void> restore_installation(const std::filesystem::path& install_dir, const std::filesystem::path& backup);

// Replaces .backup by a complete, synced copy of the installation without the protected names,
// built under .staging/.backup.partial first. Errors: "Failed to create backup" around the step
// and path that failed ("copy {path}: No space left on device").
[[nodiscard]] Result<void> build_backup(const std::filesystem::path& install_dir);

// One sync of the file system holding the installation: called before `pending` is saved, so
// that an update claimed as applied is on disk.
[[nodiscard]] Result<void> make_installation_durable(const std::filesystem::path& install_dir);

}  // namespace bm
