// Starting a program that outlives the updater: with our environment and standard streams, not
// waited for, and never left behind as our zombie.
#pragma once

#include <string>
#include <vector>

namespace bm {

struct DetachedCommand {
  std::string program;                 // a path; no search through PATH
  std::vector<std::string> arguments;  // argv[0] first
  std::string working_directory;       // empty: the updater's own
};

// 0 once the program runs, otherwise the errno of the step that failed (fork, chdir, exec).
int start_detached(const DetachedCommand& command);

}  // namespace bm
