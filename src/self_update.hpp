// Replacing the running updater's executable with the copy a package brought, when they differ.
// Packages carry bm-updater next to the client; after each apply the running updater (which may
// live anywhere) compares itself with that copy, first by path and then by SHA-256, and swaps its
// own file when the contents differ. The running process keeps its code; the next start runs the
// new one.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace bm {

// Success also when nothing is replaced: no candidate, the same path, the same contents.
[[nodiscard]] Result<void> self_update(const std::filesystem::path& install_dir);

// Path equality by components, without touching the file system: repeated and trailing separators
// and "." components (except a leading one) make no difference; links, ".." and relative paths are
// taken as written, so "./a" differs from "a" and "/x/../y" from "/y".
bool same_path_components(const std::filesystem::path& left, const std::filesystem::path& right);

}  // namespace bm
