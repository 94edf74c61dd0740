// `confirm`: the running game client's word that the update it was started from works. A pending
// update becomes a success and its counted starts are cleared, so quick restarts of a healthy
// client are never taken for a crash loop. Any other status is left exactly as it is.
//
//   auto confirmed = confirm_update(state, state_path(install_dir));
//   if (!confirmed) return std::unexpected(std::move(confirmed.error()));
#pragma once

#include <filesystem>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

enum class Confirmation { Confirmed, NothingPending };

// On `Pending`: status `Success`, `startup_attempts` 0, saved, "Update {new_version} confirmed"
// logged. Otherwise nothing is changed or written, and the log says why. Either way a success.
[[nodiscard]] Result<Confirmation> confirm_update(UpdateState& state,
                                                  const std::filesystem::path& state_file);

}  // namespace bm
