// Placeholder until this module lands: every operation fails clearly.
#include "platform/linux.hpp"

namespace bm {

Result<void> create_desktop_entry(const std::filesystem::path&) {
  return fail("desktop entries are not available yet");
}

}  // namespace bm
