// Whether this build reads the test seams: the environment variables that send the updater to
// another update server (BM_UPDATE_DOMAIN) or shorten the stall limit of transfers
// (BM_STALL_TIMEOUT_SECONDS), the kill points of the crash tests (BM_KILL_AT) and the pause points
// of the overlap tests (BM_PAUSE_AT). It is fixed when the program is built (CMake option
// BM_TEST_SEAMS, off by default): a shipping build has no seam code at all, so nothing in a
// player's environment can redirect it. A build with seams says so in its version text and
// console header.
//
//   if constexpr (kTestSeams == TestSeams::On) { /* read the seam's variable */ }
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "build_info.hpp"

namespace bm {

enum class TestSeams { Off, On };

#if defined(BM_TEST_SEAMS) && BM_TEST_SEAMS
inline constexpr TestSeams kTestSeams = TestSeams::On;
#else
inline constexpr TestSeams kTestSeams = TestSeams::Off;
#endif

// Written after the version wherever the program names itself: empty in a shipping build.
constexpr std::string_view test_seams_note(TestSeams seams = kTestSeams) {
  return seams == TestSeams::On ? " (test seams)" : "";
}

// The `--version` text: "bm-updater 0.1.0", or "bm-updater 0.1.0 (test seams)".
inline std::string version_text(TestSeams seams = kTestSeams) {
  return fmt::format("bm-updater {}{}", build::kVersion, test_seams_note(seams));
}

// Deterministic crash points for the end-to-end kill tests. With seams, the variable BM_KILL_AT
// names a step ("backup") or a step and a count ("extract:3"): the process raises SIGKILL on itself
// the count-th time (default the first) it reaches that step. In every other build `kill_point`
// does nothing and reads nothing.
//
//   kill_point("extract");   // after each archive entry is written
#ifdef BM_TEST_SEAMS
void kill_point(std::string_view step);
#else
inline void kill_point(std::string_view) {}
#endif

// Deterministic overlap for the end-to-end tests of two updaters. With seams, BM_PAUSE_AT names a
// step and a file ("locked:/tmp/go"): the first time the process reaches that step it creates
// "{file}.reached" and waits until {file} exists (at most 60 seconds). In every other build
// `pause_point` does nothing and reads nothing.
//
//   pause_point("locked");   // right after the installation lock is taken
#ifdef BM_TEST_SEAMS
void pause_point(std::string_view step);
#else
inline void pause_point(std::string_view) {}
#endif

}  // namespace bm
