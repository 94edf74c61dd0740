// Placeholder until this module lands: every operation fails clearly.
#include "update/flow.hpp"

namespace bm {

Result<void> run_update(const std::string&, const std::filesystem::path&, UpdateState&,
                        const std::filesystem::path&, Launch, Output) {
  return fail("the update command is not available yet");
}
}  // namespace bm
