// Starting the game client, the crash-loop rule and the user's home folder. The client is started by its absolute path in
// the installation directory, with no arguments, and outlives the updater (platform/process).
#include "platform/linux.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "logging.hpp"
#include "utf8.hpp"
#include "platform/process.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

constexpr auto kCrashWindow = std::chrono::seconds(300);
constexpr std::uint32_t kCrashThreshold = 3;

// Saturating: a count that wrapped round to 0 would hide a crash loop.
void count_start(std::uint32_t& attempts) {
  if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
}

bool client_present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

Result<DetachedCommand> plan_launch(const std::filesystem::path& install_dir,
                                    const std::filesystem::path& client) {
  std::error_code ec;
  // A relative installation directory is resolved now, while the updater's own working
  // directory still gives it its meaning; the child changes directory before exec.
  auto program = std::filesystem::absolute(client, ec);
  if (ec) return std::unexpected(error_from(ec));
  return DetachedCommand{program.string(), {program.string()}, install_dir.string()};
}

}  // namespace

Result<void> launch_client(const std::filesystem::path& install_dir) {
  log::info(log::kPlatform, "Launching {}...", "client");
  return spawn_client(install_dir);
}

Result<void> spawn_client(const std::filesystem::path& install_dir) {
  const auto client = client_path(install_dir);
  if (!client_present(client)) return fail("{} not found at {}", kClientName, client.string());
  if (::chmod(client.c_str(), 0755) != 0) return std::unexpected(errno_error(errno));
  log::info(log::kPlatform, "Launching {}", client.string());
  auto plan = plan_launch(install_dir, client);
  if (!plan) return fail_with(fmt::format("Failed to launch {}", kClientName), plan.error());
  if (int error_number = start_detached(*plan); error_number != 0) {
    return fail_with(fmt::format("Failed to launch {}", kClientName), errno_error(error_number));
  }
  return {};
}

void record_startup(UpdateState& state, Timestamp now) {
  if (!state.first_startup_in_window) {
    count_start(state.startup_attempts);
    state.first_startup_in_window = now;
  } else if (*state.first_startup_in_window >= now - kCrashWindow) {
    // Written this way round, not as now - start, so that no stored time can overflow the
    // subtraction; a window start in the future counts as inside too.
    count_start(state.startup_attempts);
  } else {
    state.startup_attempts = 1;
    state.first_startup_in_window = now;
  }
}

Result<CrashLoop> check_crash_loop(UpdateState& state, const std::filesystem::path& state_file) {
  if (state.status != UpdateStatus::Pending) return CrashLoop::None;
  record_startup(state);
  if (auto saved = save_state(state, state_file); !saved) return std::unexpected(saved.error());
  const bool looping =
      state.status == UpdateStatus::Pending && state.startup_attempts >= kCrashThreshold;
  return looping ? CrashLoop::Detected : CrashLoop::None;
}

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::is_valid(home)) return "/tmp";
  return home;
}

}  // namespace bm
