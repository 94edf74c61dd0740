// Placing a prepared delta over the installation, after the backup: folders made or given their
// mode, each built file renamed into place (the same file system: staging lies inside the
// installation), unchanged files whose mode changed given it (never opened for writing), links
// made under a temporary name and renamed over, the paths the new version drops removed deepest
// first, then bm-files.json, and manifest.json last, as extraction holds it back. A path holds the
// old or the new entry at every moment; nothing is followed through a link, and every path is
// checked to lie inside the installation when it is written or removed (a link placed a moment
// ago may have changed where a later path leads).
#pragma once

#include <filesystem>

#include "delta/prepare.hpp"
#include "error.hpp"

namespace bm::delta {

[[nodiscard]] Result<void> place_delta(const PreparedDelta& prepared, const std::filesystem::path& install_dir);

// After a full package was unpacked over the installation: removes, deepest first and by the same
// rules as a delta's dropped paths, every path that the backup's file list (the version before)
// names and the installation's new file list does not. Without both lists nothing is removed: a
// path no list names may be the player's.
[[nodiscard]] Result<void> remove_paths_dropped_since_backup(const std::filesystem::path& install_dir);

}  // namespace bm::delta
