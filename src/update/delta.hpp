// The update's delta path, written once for the console flow and the window worker: whether to
// take a delta, where it lies in staging, its verification and the building of its files, the
// fall-back to the full package, and the placement. The front-ends order these steps beside the
// full package's (steps.hpp) and report them in their own words.
//
//   if (auto delta = choose_delta(remote, *package, installed->version, install_dir)) {
//     ... download_into_staging(channel, install_dir, delta->package, progress, Staged::Delta);
//     auto prepared = verify_and_prepare_delta(digest, *delta, install_dir, remote.version);
//     if (!prepared) fall_back_from_delta(install_dir, prepared.error(), log::kMain);
//   }
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "delta/prepare.hpp"
#include "download.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "update/steps.hpp"

namespace bm {

// The console's and the window's log line for the delta download: from version, size.
inline constexpr const char* kDownloadingDelta = "Downloading delta from {} ({} bytes)...";

struct ChosenDelta {
  std::string from_version;
  ChosenPackage package;  // the delta package: url, digest, size (no unpacked size)
};

// The delta of `package`'s manifest entry that starts from `installed_version`, when it is worth
// taking: its url a plain relative path, its size smaller than the package's. None otherwise, and
// none while a download of the full package is under way in staging (a run that fell back keeps
// to the full package). Only an update to another version over an installation whose local
// manifest holds a usable package takes a delta: not a first install, not a re-download.
std::optional<ChosenDelta> choose_delta(const Manifest& remote, const ChosenPackage& package,
                                        UpdateDecision decision, const InstalledVersion& installed,
                                        const std::filesystem::path& install_dir);

// How a delta attempt ended: the run is finished (applied, or stopped by the window's close), or
// it goes on with the full package.
enum class DeltaOutcome { Finished, FellBack };

// The delta's digest against the manifest's, then its files built and checked in staging
// (delta/prepare.hpp). Every error here is the delta's: the caller falls back.
[[nodiscard]] Result<delta::PreparedDelta> verify_and_prepare_delta(const FileDigest& downloaded,
                                                                    const ChosenDelta& delta,
                                                                    const std::filesystem::path& install_dir,
                                                                    const std::string& to_version);

// Logs (WARN, `log_target`) "Delta update not possible ({reason}); downloading the full package"
// and removes the delta from staging, so its space is the full package's.
void fall_back_from_delta(const std::filesystem::path& install_dir, const Error& reason,
                          std::string_view log_target);

// Places the prepared delta over the installation (after the backup).
[[nodiscard]] Result<void> place_delta_into_installation(const delta::PreparedDelta& prepared,
                                                         const std::filesystem::path& install_dir);

// Whether staging holds the complete delta of `remote` from `from_version` (size and digest).
std::optional<ChosenDelta> staged_delta(const Manifest& remote, const std::string& from_version,
                                        const std::filesystem::path& install_dir);

}  // namespace bm
