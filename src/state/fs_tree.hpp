// The tree operations on an installation that the update steps share: the backup copy (with
// excluded names at every depth), the backup that is complete or absent and brought up to date
// rather than copied again, the restore, and the sync that makes an apply durable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error.hpp"

namespace bm {

// Copies the tree below `source` into `destination` (created with its parents), skipping every
// entry whose name is in `excluded`. Symbolic links are copied as links (never followed);
// permission bits and modification times of files are kept. The first error ends the copy and
// names its path ("copy {path}").
[[nodiscard]] Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                              std::span<const std::string_view> excluded);

// Empties the installation except the protected names (links are removed, never followed), then
// copies the backup into it, manifest.json last, and syncs. The backup is left as it was, so a
// restore that is cut short is finished by running it again.
[[nodiscard]] Result<void> restore_installation(const std::filesystem::path& install_dir, const std::filesystem::path& backup);

// Brings the backup up to date with the installation, so that .backup is again an exact copy of it
// without the protected names: the previous .backup (or, when a backup was cut short, the partial
// one it left) is moved to .staging/.backup.partial, the entries that differ are copied again
// (a changed size, modification time or mode, a change of type or link text, a source changed
// after its copy, a copy changed after the backup was completed), those the installation no
// longer has are removed at every depth, and the tree is synced and renamed back to .backup. With
// no previous backup it is a full copy. While it is brought up to date there is no .backup; the
// installation is not touched meanwhile. Errors: "Failed to create backup" around the step and
// path that failed ("copy {path}: No space left on device").
[[nodiscard]] Result<void> build_backup(const std::filesystem::path& install_dir);

// The bytes that `build_backup` would write beyond what it frees, at most: the installed files that
// differ from their backup copies, less the old copies they replace. Only metadata is read.
[[nodiscard]] Result<std::uint64_t> backup_bytes_needed(const std::filesystem::path& install_dir);

// One sync of the file system holding the installation: called before `pending` is saved, so
// that an update claimed as applied is on disk.
[[nodiscard]] Result<void> make_installation_durable(const std::filesystem::path& install_dir);

}  // namespace bm
