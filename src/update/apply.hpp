// Turning a staging directory with a downloaded package into the installed version: backup,
// extraction, local manifest, self-update, pending state, staging removed.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "state/update_state.hpp"
#include "update/resume.hpp"

namespace bm {

// `package` names the file to unpack (the update flow passes the one it downloaded and
// verified); without it the staging directory must hold exactly one .zst file. `backup` keeps the
// backup of an interrupted apply that this one finishes.
[[nodiscard]] Result<void> apply_update(const std::filesystem::path& staging,
                                        const std::filesystem::path& install_dir,
                                        UpdateState& state,
                                        const std::filesystem::path& state_file,
                                        const std::optional<std::filesystem::path>& package = {},
                                        BackupChoice backup = BackupChoice::TakeNew);

}  // namespace bm
