// Starting the game client and the crash-loop rule. The client is started by its absolute path in
// the installation directory and outlives the updater: a short-lived intermediate child starts it
// and exits at once, so the updater reaps that child and the client never stays behind as a zombie;
// a close-on-exec pipe carries an exec failure back. Only async-signal-safe calls run between fork
// and exec, because the window worker launches while the window's thread is running.
#include "platform/linux.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging.hpp"
#include "state/layout.hpp"

extern char** environ;

namespace bm {
namespace {

constexpr auto kCrashWindow = std::chrono::seconds(300);
constexpr std::uint32_t kCrashThreshold = 3;

// What the child needs, prepared before fork so that nothing is allocated after it.
struct LaunchPlan {
  std::string program;
  std::string working_directory;
};

[[noreturn]] void report_and_exit(int pipe_write_end, int error_number) {
  ssize_t ignored = ::write(pipe_write_end, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Runs in the grandchild: becomes the client or reports why it could not.
[[noreturn]] void exec_client(const LaunchPlan& plan, int pipe_write_end) {
  // The updater ignores SIGPIPE for its log; an ignored signal would survive exec into the client.
  ::signal(SIGPIPE, SIG_DFL);
  if (::chdir(plan.working_directory.c_str()) != 0) report_and_exit(pipe_write_end, errno);
  char* const arguments[] = {const_cast<char*>(plan.program.c_str()), nullptr};
  ::execve(plan.program.c_str(), arguments, environ);
  report_and_exit(pipe_write_end, errno);
}

// Runs in the intermediate child: starts the client and leaves it to be adopted.
[[noreturn]] void fork_client(const LaunchPlan& plan, int pipe_write_end) {
  pid_t client = ::fork();
  if (client < 0) report_and_exit(pipe_write_end, errno);
  if (client == 0) exec_client(plan, pipe_write_end);
  ::_exit(0);
}

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The errno the children sent, or 0 when the pipe closed empty because exec succeeded.
int read_launch_error(int pipe_read_end) {
  int error_number = 0;
  ssize_t count;
  do {
    count = ::read(pipe_read_end, &error_number, sizeof error_number);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return errno;
  return count == sizeof error_number ? error_number : 0;
}

// 0 once the client runs, otherwise the errno of the step that failed.
int start_detached(const LaunchPlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    int error_number = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return error_number;
  }
  if (intermediate == 0) {
    ::close(ends[0]);
    fork_client(plan, ends[1]);
  }
  ::close(ends[1]);
  reap(intermediate);
  int error_number = read_launch_error(ends[0]);
  ::close(ends[0]);
  return error_number;
}

// Saturating: a count that wrapped round to 0 would hide a crash loop.
void count_start(std::uint32_t& attempts) {
  if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
}

bool client_present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

Result<LaunchPlan> plan_launch(const std::filesystem::path& install_dir,
                               const std::filesystem::path& client) {
  std::error_code ec;
  // A relative installation directory is resolved now, while the updater's own working
  // directory still gives it its meaning; the child changes directory before exec.
  auto program = std::filesystem::absolute(client, ec);
  if (ec) return std::unexpected(error_from(ec));
  return LaunchPlan{program.string(), install_dir.string()};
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

}  // namespace bm
