/*
 * Error's two renderings and with_context are checked here. report() prints the outermost message
 * alone, then a "Caused by:" section: unnumbered for one cause, numbered and right-aligned for
 * several. joined() puts the whole chain on one line, joined by ": ". The chain helper builds
 * errors by wrapping from the innermost message outward.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Builds the error from the last message and wraps each earlier one around it, so {"a", "b", "c"}
// reports a, caused by b, caused by c; back() is read first, so the list must not be empty.
Error chain(std::initializer_list<const char*> outermost_first) {
  std::vector<const char*> messages(outermost_first);
  Error error(messages.back());
  // rbegin() + 1 skips the innermost message, already used to construct the error.
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) error = std::move(error).wrap(*it);
  return error;
}

TEST(ErrorTest, ConsoleReportForms) {
  struct {
    Error error;
    const char* report;
  } cases[] = {
      {chain({"No backup available for rollback"}), "No backup available for rollback"},
      {chain({"Failed to fetch remote manifest", "HTTP request failed"}),
       "Failed to fetch remote manifest\n\nCaused by:\n    HTTP request failed"},
      {chain({"Failed to fetch remote manifest", "HTTP request failed", "http status: 404"}),
       "Failed to fetch remote manifest\n\nCaused by:\n    0: HTTP request failed\n    1: http status: 404"},
  };
  for (const auto& row : cases) EXPECT_EQ(row.error.report(), row.report);
}

TEST(ErrorTest, NumberedCausesAreRightAlignedInFiveColumns) {
  Error error("cause 11");
  // Eleven wraps around "cause 11" give twelve messages and causes numbered 0 to 10; "    0" and "
  // 10" both fill five columns before the colon.
  for (int i = 10; i >= 0; --i) error = std::move(error).wrap("cause " + std::to_string(i));
  std::string report = error.report();
  EXPECT_NE(report.find("\n    0: cause 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: cause 11"), std::string::npos) << report;
}

TEST(ErrorTest, WindowFormJoinsOutermostFirst) {
  EXPECT_EQ(chain({"Failed to fetch update manifest", "HTTP request failed", "timeout"}).joined(),
            "Failed to fetch update manifest: HTTP request failed: timeout");
}

TEST(ErrorTest, WithContextWrapsOnlyErrors) {
  // A success passes through untouched; on failure the given text becomes the outermost message.
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "outer"), 5);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error(), chain({"outer", "inner"}));
}

}  // namespace
}  // namespace bm
