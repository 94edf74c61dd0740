// The `apply` step order of the console: state Applying, the package found (before the old backup
// is touched, so an apply without a package never costs the previous backup), a fresh backup (or,
// when this apply finishes an interrupted one, the backup that one took),
// extraction over the installation, the staged manifest.json installed atomically, the updater's
// self-update, state Pending, and the staging directory removed. A delta update's apply differs only
// in what it places: the files its delta built in staging instead of the package's entries.
#include "update/apply.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "fs_util.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "state/layout.hpp"
#include "update/console_texts.hpp"
#include "update/delta.hpp"
#include "update/steps.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

namespace text = console_text;

// Entries of `staging` whose extension is exactly "zst" ("pkg.tar.zst", not ".zst" or "pkg.ZST"),
// sorted by name so that an error lists them the same way every time.
Result<std::vector<fs::path>> package_candidates(const fs::path& staging) {
  std::error_code error;
  fs::directory_iterator entries(staging, error);
  if (error) return std::unexpected(error_from(error));
  std::vector<fs::path> candidates;
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) return std::unexpected(error_from(error));
    if (entries->path().extension() == ".zst") candidates.push_back(entries->path());
  }
  if (error) return std::unexpected(error_from(error));
  std::ranges::sort(candidates);
  return candidates;
}

// The one package of a staging directory. With several, which one was downloaded and verified is
// unknown (a partial download of an earlier version may lie beside the new one), so none is taken.
Result<fs::path> find_single_package(const fs::path& staging) {
  auto candidates = package_candidates(staging);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) return fail("No package found in staging directory");
  if (candidates->size() > 1) {
    std::vector<std::string> names;
    for (const auto& path : *candidates) names.push_back(path.filename().string());
    return fail("More than one package found in staging directory ({}); expected exactly one",
                fmt::join(names, ", "));
  }
  return candidates->front();
}

Result<fs::path> package_to_apply(const fs::path& staging, const std::optional<fs::path>& package) {
  if (!package) return find_single_package(staging);
  std::error_code error;
  if (!fs::exists(*package, error)) return fail("Package not found: {}", package->string());
  return *package;
}

// Deleting the staging directory afterwards must never take the installation with it (an `apply`
// given the installation itself or one of its parents, directly or through a link).
Result<void> refuse_staging_holding_installation(const fs::path& staging, const fs::path& install_dir) {
  std::error_code error;
  const fs::path staging_resolved = fs::weakly_canonical(fs::absolute(staging), error);
  if (error) return {};  // a staging directory that cannot be resolved fails when it is listed
  const fs::path install_resolved = fs::weakly_canonical(fs::absolute(install_dir), error);
  if (error) return {};
  const fs::path inside = install_resolved.lexically_relative(staging_resolved);
  if (inside.empty() || *inside.begin() == "..") return {};
  return fail("Staging directory {} contains the installation directory {}", staging.string(),
              install_dir.string());
}

// The staged manifest, when there is one, becomes the local one.
Result<void> install_staged_manifest(const fs::path& staging, const fs::path& install_dir) {
  const fs::path staged = staging / kManifestName;
  std::error_code error;
  if (!fs::exists(staged, error)) return {};
  auto staged_text = read_text_file(staged);
  if (!staged_text) return std::unexpected(std::move(staged_text.error()));
  return save_local_manifest(install_dir, *staged_text,
                             {.write = text::kManifestWriteFailed, .rename = text::kManifestRenameFailed});
}

// The unpacked size that a staged manifest.json gives for this platform's package; none when there
// is no such manifest or it cannot be read (the package's size then stands in).
std::optional<std::uint64_t> staged_unpacked_size(const fs::path& staging) {
  const fs::path staged = staging / kManifestName;
  std::error_code error;
  if (!fs::exists(staged, error)) return std::nullopt;
  auto text = read_text_file(staged);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;
  auto entry = select_package(*manifest, kPlatformKey);
  return entry ? entry->unpacked_size_bytes : std::nullopt;
}

// Measured before the state changes, so a disk too small leaves everything as it was. A package
// that cannot be found is reported after the state change, as before.
Result<void> check_space_before_apply(const fs::path& staging, const fs::path& install_dir,
                                      const Result<fs::path>& package,
                                      std::optional<std::uint64_t> unpacked_size_bytes) {
  if (!package) return {};
  if (!unpacked_size_bytes) unpacked_size_bytes = staged_unpacked_size(staging);
  return check_apply_space(install_dir, *package, unpacked_size_bytes);
}

// The updater's self-update, the durable Pending state and the staging directory removed.
Result<void> finish_apply(const fs::path& staging, const fs::path& install_dir, UpdateState& state,
                          const fs::path& state_file) {
  log::info(log::kMain, text::kCheckingSelfUpdate);
  replace_updater(install_dir, log::kMain);
  if (auto saved = mark_pending(install_dir, state, state_file); !saved) return saved;
  if (auto removed = remove_staging(staging); !removed) return removed;
  log::info(log::kMain, text::kApplied);
  return {};
}

}  // namespace

Result<void> apply_update(const fs::path& staging, const fs::path& install_dir, UpdateState& state,
                          const fs::path& state_file, const std::optional<fs::path>& package,
                          BackupChoice backup, std::optional<std::uint64_t> unpacked_size_bytes) {
  if (auto refused = refuse_staging_holding_installation(staging, install_dir); !refused) return refused;
  log::info(log::kMain, text::kApplying);
  auto package_path = package_to_apply(staging, package);
  auto space = check_space_before_apply(staging, install_dir, package_path, unpacked_size_bytes);
  if (!space) return space;
  if (auto saved = record_apply_start(state, state_file); !saved) return saved;
  if (!package_path) return std::unexpected(std::move(package_path.error()));
  auto announce_backup = [] { log::info(log::kMain, text::kCreatingBackup); };
  if (auto backed_up = prepare_backup(install_dir, backup, log::kMain, announce_backup); !backed_up) return backed_up;
  log::info(log::kMain, text::kExtracting, package_path->string());
  if (auto extracted = extract_into_installation(*package_path, install_dir); !extracted) return extracted;
  if (auto manifest = install_staged_manifest(staging, install_dir); !manifest) return manifest;
  return finish_apply(staging, install_dir, state, state_file);
}

Result<void> apply_delta_update(const fs::path& install_dir, UpdateState& state, const fs::path& state_file,
                                const delta::PreparedDelta& prepared, const fs::path& delta_package) {
  log::info(log::kMain, text::kApplying);
  if (auto space = check_apply_space(install_dir, delta_package, std::uint64_t{0}); !space) return space;
  if (auto saved = record_apply_start(state, state_file); !saved) return saved;
  auto announce_backup = [] { log::info(log::kMain, text::kCreatingBackup); };
  auto backed_up = prepare_backup(install_dir, BackupChoice::TakeNew, log::kMain, announce_backup);
  if (!backed_up) return backed_up;
  log::info(log::kMain, text::kPlacingDelta, delta_package.string());
  if (auto placed = place_delta_into_installation(prepared, install_dir); !placed) return placed;
  return finish_apply(staging_dir(install_dir), install_dir, state, state_file);
}

}  // namespace bm
