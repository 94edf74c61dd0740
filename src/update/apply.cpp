// Applying a staged update: state Applying, the package found (before the old backup is touched,
// so an apply without a package never costs the previous backup), a fresh backup, extraction over
// the installation, the staged manifest.json installed atomically, the updater's self-update,
// state Pending, and the staging directory removed.
#include "update/apply.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "extract.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "self_update.hpp"
#include "state/layout.hpp"
#include "timestamp.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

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

// The staged manifest replaces the local one through a synced temporary file and a rename: a
// half-written local manifest would make every later update fail to read it.
Result<void> install_staged_manifest(const fs::path& staging, const fs::path& install_dir) {
  const fs::path staged = staging / kManifestName;
  std::error_code error;
  if (!fs::exists(staged, error)) return {};
  auto text = read_text_file(staged);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path temporary = install_dir / ".manifest.json.tmp";
  auto written = write_file_atomic(local_manifest_path(install_dir), temporary, *text,
                                   {.write = "Failed to write manifest.json",
                                    .rename = "Failed to replace manifest.json"});
  if (!written) fs::remove(temporary, error);  // it would otherwise end up in the next backup
  return written;
}

void run_self_update(const fs::path& install_dir) {
  log::info(log::kMain, "Checking for updater self-update...");
  if (auto updated = self_update(install_dir); !updated) {
    log::warn(log::kMain, "Self-update skipped: {}", updated.error().message());
  }
}

Result<void> save_status(UpdateState& state, const fs::path& state_file, UpdateStatus status) {
  state.status = status;
  return save_state(state, state_file);
}

}  // namespace

Result<void> apply_update(const fs::path& staging, const fs::path& install_dir, UpdateState& state,
                          const fs::path& state_file, const std::optional<fs::path>& package) {
  if (auto refused = refuse_staging_holding_installation(staging, install_dir); !refused) return refused;
  log::info(log::kMain, "Applying update...");
  if (auto saved = save_status(state, state_file, UpdateStatus::Applying); !saved) return saved;
  auto package_path = package_to_apply(staging, package);
  if (!package_path) return std::unexpected(std::move(package_path.error()));
  log::info(log::kMain, "Creating backup...");
  if (auto backup = take_backup(install_dir); !backup) return backup;
  log::info(log::kMain, "Extracting {}...", package_path->string());
  if (auto extracted = extract_package(*package_path, install_dir); !extracted) return extracted;
  if (auto manifest = install_staged_manifest(staging, install_dir); !manifest) return manifest;
  run_self_update(install_dir);
  if (auto durable = make_installation_durable(install_dir); !durable) return durable;
  state.applied_at = now_utc();
  state.startup_attempts = 0;
  if (auto saved = save_status(state, state_file, UpdateStatus::Pending); !saved) return saved;
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) return std::unexpected(error_from(error));
  log::info(log::kMain, "Update applied successfully!");
  return {};
}

}  // namespace bm
