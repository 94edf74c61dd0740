// Placeholder until this module lands: every operation fails clearly.
#include "state/layout.hpp"

namespace bm {

Result<void> copy_dir_recursive(const fs::path&, const fs::path&, std::span<const std::string_view>) {
  return fail("copying directories is not available yet");
}
Result<void> restore_installation(const fs::path&, const fs::path&) {
  return fail("restoring an installation is not available yet");
}
}  // namespace bm
