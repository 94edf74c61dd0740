// Deterministic crash points for the end-to-end kill tests. In a build with BM_TEST_SEAMS, the
// variable BM_KILL_AT names a step ("backup") or a step and a count ("extract:3"): the process
// raises SIGKILL on itself the count-th time (default the first) it reaches that step. In every
// other build `kill_point` does nothing and reads nothing.
//
//   kill_point("extract");   // after each archive entry is written
#pragma once

#include <string_view>

namespace bm {

#ifdef BM_TEST_SEAMS
void kill_point(std::string_view step);
#else
inline void kill_point(std::string_view) {}
#endif

}  // namespace bm
