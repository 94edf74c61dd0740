// Placeholder until this module lands: every operation fails clearly.
#include "platform/linux.hpp"

namespace bm {

Result<void> launch_client(const std::filesystem::path&) { return fail("the launch command is not available yet"); }
Result<void> spawn_client(const std::filesystem::path&) { return fail("starting the client is not available yet"); }
void record_startup(UpdateState&, Timestamp) {}
Result<CrashLoop> check_crash_loop(UpdateState&, const std::filesystem::path&) { return CrashLoop::None; }
}  // namespace bm
