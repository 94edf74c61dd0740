// Rolling the installation back to its backup, and removing the staging and backup directories.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

[[nodiscard]] Result<void> rollback_update(const std::filesystem::path& install_dir,
                                           UpdateState& state,
                                           const std::filesystem::path& state_file);

enum class RemoveBackup { No, Yes };
[[nodiscard]] Result<void> cleanup_installation(const std::filesystem::path& install_dir,
                                                RemoveBackup remove_backup);

}  // namespace bm
