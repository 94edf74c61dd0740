// Placeholder until this module lands: every operation fails clearly.
#include "update/rollback.hpp"

namespace bm {

Result<void> rollback_update(const std::filesystem::path&, UpdateState&, const std::filesystem::path&) {
  return fail("the rollback command is not available yet");
}
Result<void> cleanup_installation(const std::filesystem::path&, RemoveBackup) {
  return fail("the cleanup command is not available yet");
}
}  // namespace bm
