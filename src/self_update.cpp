// Placeholder until this module lands: every operation fails clearly.
#include "self_update.hpp"

namespace bm {

Result<void> self_update(const std::filesystem::path&) { return fail("self-update is not available yet"); }
}  // namespace bm
