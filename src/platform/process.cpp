// Detached processes. A short-lived intermediate child starts the program and exits at once, so we
// reap that child and the program is adopted by the system; a close-on-exec pipe carries an exec
// failure back. Only async-signal-safe calls run between fork and exec, because the window worker
// starts the client while the window's thread is running: everything is prepared before fork.
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bm {
namespace {

struct Prepared {
  const DetachedCommand& command;
  std::vector<char*> argv;
};

[[noreturn]] void report_and_exit(int pipe_write_end, int error_number) {
  ssize_t ignored = ::write(pipe_write_end, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Runs in the grandchild: becomes the program or reports why it could not.
[[noreturn]] void exec_program(const Prepared& prepared, int pipe_write_end) {
  // The updater ignores SIGPIPE for its log; an ignored signal would survive exec into the program.
  ::signal(SIGPIPE, SIG_DFL);
  const std::string& directory = prepared.command.working_directory;
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) report_and_exit(pipe_write_end, errno);
  ::execve(prepared.command.program.c_str(), prepared.argv.data(), environ);
  report_and_exit(pipe_write_end, errno);
}

// Runs in the intermediate child: starts the program and leaves it to be adopted.
[[noreturn]] void fork_program(const Prepared& prepared, int pipe_write_end) {
  pid_t program = ::fork();
  if (program < 0) report_and_exit(pipe_write_end, errno);
  if (program == 0) exec_program(prepared, pipe_write_end);
  ::_exit(0);
}

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The errno the children sent, or 0 when the pipe closed empty because exec succeeded.
int read_start_error(int pipe_read_end) {
  int error_number = 0;
  ssize_t count;
  do {
    count = ::read(pipe_read_end, &error_number, sizeof error_number);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return errno;
  return count == sizeof error_number ? error_number : 0;
}

}  // namespace

int start_detached(const DetachedCommand& command) {
  Prepared prepared{command, {}};
  for (const auto& argument : command.arguments) {
    prepared.argv.push_back(const_cast<char*>(argument.c_str()));
  }
  prepared.argv.push_back(nullptr);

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
    fork_program(prepared, ends[1]);
  }
  ::close(ends[1]);
  reap(intermediate);
  int error_number = read_start_error(ends[0]);
  ::close(ends[0]);
  return error_number;
}

}  // namespace bm
