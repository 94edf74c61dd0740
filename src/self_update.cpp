// The self-update decision: is there a candidate, is it the running file itself, do the contents
// differ; and then the replacement through the platform layer.
#include "self_update.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "download.hpp"
#include "logging.hpp"
#include "platform/self_replace.hpp"
#include "state/layout.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

// The components that path equality compares: a root marker, then every non-empty segment except
// "." segments after the first.
std::vector<std::string_view> comparable_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    bool leading_dot = segment == "." && start == 0;
    if (!segment.empty() && (segment != "." || leading_dot)) components.push_back(segment);
    start = end + 1;
  }
  return components;
}

// Both files hashed, or the step's own message around the hashing error.
Result<bool> same_contents(const fs::path& current, const fs::path& candidate) {
  auto current_digest = sha256_file_hex(current);
  if (!current_digest) {
    return fail_with("Failed to hash current updater binary", std::move(current_digest.error()));
  }
  auto candidate_digest = sha256_file_hex(candidate);
  if (!candidate_digest) {
    return fail_with("Failed to hash candidate updater binary", std::move(candidate_digest.error()));
  }
  return *current_digest == *candidate_digest;
}

}  // namespace

bool same_path_components(const fs::path& left, const fs::path& right) {
  return comparable_components(left.native()) == comparable_components(right.native());
}

Result<void> self_update(const fs::path& install_dir) {
  const fs::path candidate = updater_candidate_path(install_dir);
  std::error_code status_error;
  if (fs::status(candidate, status_error).type() == fs::file_type::not_found) {
    log::info(log::kSelfUpdate,
              "No updater binary found in install dir (expected {}), skipping self-update",
              candidate.string());
    return {};
  }
  auto current = current_executable_path();
  if (!current) {
    return fail_with("Failed to determine current executable path", std::move(current.error()));
  }
  if (same_path_components(*current, candidate)) {
    log::info(log::kSelfUpdate, "Updater binary path unchanged, skipping self-update");
    return {};
  }
  auto unchanged = same_contents(*current, candidate);
  if (!unchanged) return std::unexpected(std::move(unchanged.error()));
  if (*unchanged) {
    log::info(log::kSelfUpdate, "Updater binary unchanged (SHA-256 match), skipping self-update");
    return {};
  }
  log::info(log::kSelfUpdate, "Updating bm-updater: {} -> {}", current->string(), candidate.string());
  if (auto replaced = replace_running_executable(candidate); !replaced) {
    return fail_with("Failed to self-replace updater binary", std::move(replaced.error()));
  }
  log::info(log::kSelfUpdate, "Self-update complete. Restart to use new version.");
  return {};
}

}  // namespace bm
