// The delta path's steps. A delta is an optimisation only: whatever goes wrong with it before the
// installation is touched (a digest, a base file the player changed, a corrupt patch, a bad
// description) ends in the full package, so the player always ends with the new version.
#include "update/delta.hpp"

#include <algorithm>
#include <system_error>

#include "delta/place.hpp"
#include "logging.hpp"
#include "state/layout.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

// The folder the files are built in is below the same staging folder: a url into it is refused.
bool is_usable_url(const std::string& url) {
  return is_plain_relative_path(url) && url != "build" && !url.starts_with("build/");
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::optional<ChosenDelta> delta_from(const Manifest& remote, const ChosenPackage& package,
                                      std::string_view from_version) {
  auto entry = select_package(remote, kPlatformKey);
  if (!entry) return std::nullopt;
  auto found = std::ranges::find_if(entry->deltas, [&](const DeltaInfo& info) {
    return info.from_version == from_version;
  });
  if (found == entry->deltas.end() || !is_usable_url(found->url)) return std::nullopt;
  if (found->size_bytes >= package.size_bytes) return std::nullopt;
  return ChosenDelta{found->from_version, ChosenPackage{found->url, found->sha256, found->size_bytes, std::nullopt}};
}

}  // namespace

std::optional<ChosenDelta> choose_delta(const Manifest& remote, const ChosenPackage& package,
                                        UpdateDecision decision, const InstalledVersion& installed,
                                        const fs::path& install_dir) {
  if (decision != UpdateDecision::Update || !installed.tool_type_matches) return std::nullopt;
  if (exists_no_follow(staged_package_path(install_dir, package))) return std::nullopt;
  return delta_from(remote, package, installed.version);
}

Result<delta::PreparedDelta> verify_and_prepare_delta(const FileDigest& downloaded, const ChosenDelta& delta,
                                                      const fs::path& install_dir, const std::string& to_version) {
  if (auto verified = verify_file_sha256(downloaded, delta.package.sha256); !verified) {
    return fail_with("the delta package's SHA-256 does not match the manifest", std::move(verified.error()));
  }
  return delta::prepare_delta(staged_package_path(install_dir, delta.package, Staged::Delta), install_dir,
                              delta_build_dir(install_dir), {delta.from_version, to_version});
}

void fall_back_from_delta(const fs::path& install_dir, const Error& reason, std::string_view log_target) {
  log::warn(log_target, "Delta update not possible ({}); downloading the full package", reason.joined(": "));
  std::error_code ignored;
  fs::remove_all(delta_staging_dir(install_dir), ignored);
}

Result<void> place_delta_into_installation(const delta::PreparedDelta& prepared, const fs::path& install_dir) {
  return delta::place_delta(prepared, install_dir);
}

std::optional<ChosenDelta> staged_delta(const Manifest& remote, const std::string& from_version,
                                        const fs::path& install_dir) {
  auto package = choose_package(remote, "no package");
  if (!package) return std::nullopt;
  auto delta = delta_from(remote, *package, from_version);
  if (!delta) return std::nullopt;
  const fs::path path = staged_package_path(install_dir, delta->package, Staged::Delta);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  if (fs::file_size(path, error) != delta->package.size_bytes || error) return std::nullopt;
  if (!verify_file_sha256(path, delta->package.sha256)) return std::nullopt;
  return delta;
}

}  // namespace bm
