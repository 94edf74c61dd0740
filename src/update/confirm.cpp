// The confirmation of a pending update. The state is changed only after the decision is made and
// is saved before the confirmation is claimed, so a failed save leaves the file as it was.
#include "update/confirm.hpp"

#include "logging.hpp"

namespace bm {

Result<Confirmation> confirm_update(UpdateState& state, const std::filesystem::path& state_file) {
  if (state.status != UpdateStatus::Pending) {
    log::info(log::kMain, "No pending update to confirm (status: {})", status_display_name(state.status));
    return Confirmation::NothingPending;
  }
  UpdateState confirmed = state;
  confirmed.status = UpdateStatus::Success;
  confirmed.startup_attempts = 0;
  if (auto saved = save_state(confirmed, state_file); !saved) return std::unexpected(saved.error());
  state = std::move(confirmed);
  if (state.new_version) {
    log::info(log::kMain, "Update {} confirmed", *state.new_version);
  } else {
    log::info(log::kMain, "Update confirmed");
  }
  return Confirmation::Confirmed;
}

}  // namespace bm
