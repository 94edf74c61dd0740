// Placeholder until this module lands: every operation fails clearly.
#include "extract.hpp"

namespace bm {

Result<void> extract_package(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("package extraction is not available yet");
}
}  // namespace bm
