// Rolling the installation back to its backup.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

[[nodiscard]] Result<void> rollback_update(const std::filesystem::path& install_dir,
                                           UpdateState& state,
                                           const std::filesystem::path& state_file);

}  // namespace bm
