// First-time installation from a package file on disk, and the desktop registration.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace bm {

[[nodiscard]] Result<void> install(const std::filesystem::path& package,
                                   const std::filesystem::path& install_dir);

}  // namespace bm
