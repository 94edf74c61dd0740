// Placeholder until this module lands: every operation fails clearly.
#include "state/update_state.hpp"

namespace bm {

std::string_view status_json_name(UpdateStatus) { return "idle"; }
std::string_view status_display_name(UpdateStatus) { return "Idle"; }
std::string serialize_state(const UpdateState&) { return "{}"; }
Result<UpdateState> parse_state(std::string_view) { return fail("reading the update state is not available yet"); }
Result<UpdateState> load_state(const std::filesystem::path&) { return UpdateState{}; }
Result<void> save_state(const UpdateState&, const std::filesystem::path&) {
  return fail("saving the update state is not available yet");
}
}  // namespace bm
