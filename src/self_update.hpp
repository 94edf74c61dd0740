// Replacing the running updater's executable with the copy a package brought, when they differ.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace bm {

[[nodiscard]] Result<void> self_update(const std::filesystem::path& install_dir);

}  // namespace bm
