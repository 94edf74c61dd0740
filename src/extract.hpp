// Unpacking a .tar.zst package into a directory in one streaming pass, refusing every entry whose
// path could leave the destination. Entries are written by our own code, not the tar library's.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace bm {

[[nodiscard]] Result<void> extract_package(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination);

}  // namespace bm
