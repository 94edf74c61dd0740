// Placeholder until this module lands: every operation fails clearly.
#include "update/install.hpp"

namespace bm {

Result<void> install(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("the install command is not available yet");
}
}  // namespace bm
