// Turning a staging directory with a downloaded package into the installed version: backup,
// extraction, local manifest, self-update, pending state, staging removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "delta/prepare.hpp"
#include "error.hpp"
#include "state/update_state.hpp"
#include "update/resume.hpp"

namespace bm {

// `package` names the file to unpack (the update flow passes the one it downloaded and
// verified); without it the staging directory must hold exactly one .zst file. `backup` keeps the
// backup of an interrupted apply that this one finishes.
// `unpacked_size_bytes` is what the tree weighs unpacked (the update flow passes the manifest's);
// without it the staged manifest.json's entry is used, else the package's size. When the disk
// cannot hold the backup and the tree, nothing is written, the state included.
[[nodiscard]] Result<void> apply_update(const std::filesystem::path& staging,
                                        const std::filesystem::path& install_dir,
                                        UpdateState& state,
                                        const std::filesystem::path& state_file,
                                        const std::optional<std::filesystem::path>& package = {},
                                        BackupChoice backup = BackupChoice::TakeNew,
                                        std::optional<std::uint64_t> unpacked_size_bytes = {});

// The apply half of a delta update: state Applying (after the same disk check, the new tree
// costing nothing beyond the files already built in staging), a fresh backup, the prepared delta
// placed over the installation, the updater's self-update, state Pending, staging removed.
[[nodiscard]] Result<void> apply_delta_update(const std::filesystem::path& install_dir, UpdateState& state,
                                              const std::filesystem::path& state_file,
                                              const delta::PreparedDelta& prepared,
                                              const std::filesystem::path& delta_package);

}  // namespace bm
