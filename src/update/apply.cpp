// Placeholder until this module lands: every operation fails clearly.
#include "update/apply.hpp"

namespace bm {

Result<void> apply_update(const std::filesystem::path&, const std::filesystem::path&, UpdateState&,
                          const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
  return fail("the apply command is not available yet");
}
}  // namespace bm
