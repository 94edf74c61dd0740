/*
 * Checks three parts of the logging code against exact expectations: how a directive list is
 * parsed and matched against a level and target, how an invalid environment variable falls back to
 * Info, and the exact text of one formatted log line. Filter::parse returns an empty result for a
 * refused list. from_environment always yields a usable Filter. format_line is checked byte for
 * byte, with and without terminal colour codes.
 */
#include "logging.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bm::log {
namespace {

using namespace std::chrono;

// The table shows that the most specific matching directive decides whatever its place in the
// list: both orders of the gui and bm_updater pair refuse Info for gui. Targets match only at `::`
// boundaries. Level names are accepted in upper case.
TEST(LogFilterTest, DirectivesDecideByMostSpecificTarget) {
  struct {
    const char* directives;
    Level level;
    const char* target;
    bool allowed;
  } cases[] = {
      {"info", Level::Info, "bm_updater", true},
      {"info", Level::Debug, "bm_updater::download", false},
      {"debug", Level::Debug, "bm_updater::extract", true},
      {"warn", Level::Info, "bm_updater", false},
      {"warn", Level::Warn, "bm_updater", true},
      {"WARN", Level::Info, "bm_updater", false},
      {"bm_updater::download=debug,warn", Level::Debug, "bm_updater::download", true},
      {"bm_updater::download=debug,warn", Level::Info, "bm_updater", false},
      {"bm_updater=info,bm_updater::gui=warn", Level::Info, "bm_updater::gui", false},
      {"bm_updater=info,bm_updater::gui=warn", Level::Info, "bm_updater::manifest", true},
      {"bm_updater::gui=warn,bm_updater=info", Level::Info, "bm_updater::gui", false},
      // A directive covers the targets below it, not targets that merely share a prefix.
      {"error,bm_updater::platform=debug", Level::Debug, "bm_updater::platform::linux", true},
      {"error,bm_updater::down=debug", Level::Debug, "bm_updater::download", false},
      // Without a bare level, targets that no directive names log nothing at all.
      {"bm_updater::download=debug", Level::Error, "bm_updater::extract", false},
      {"bm_updater::download=debug", Level::Error, "bm_updater", false},
  };
  for (const auto& row : cases) {
    auto filter = Filter::parse(row.directives);
    ASSERT_TRUE(filter) << row.directives;
    EXPECT_EQ(filter->allows(row.level, row.target), row.allowed)
        << row.directives << " / " << row.target;
  }
}

// Refused lists include an empty string, unknown level names such as "warning" and "off", a target
// with no level, a name containing a space, and a target-only item after a bare level.
TEST(LogFilterTest, InvalidListsAreRefused) {
  for (const char* bad : {"nonsense=[", "bm_updater=loud", "=info", "a b=info", "", "warning",
                          "off", "bm_updater", "debug,bm_updater::gui"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilterTest, InvalidVariableMeansInfo) {
  for (const char* text : {"warning", "off", "bm_updater", "nonsense=["}) {
    // An overwrite flag of 1 replaces the previous row's value. The variable is unset after the
    // loop so that later tests start without it.
    ASSERT_EQ(setenv(kFilterVariable, text, 1), 0);
    Filter filter = Filter::from_environment();
    EXPECT_TRUE(filter.allows(Level::Info, "bm_updater")) << text;
    EXPECT_FALSE(filter.allows(Level::Debug, "bm_updater::download")) << text;
  }
  unsetenv(kFilterVariable);
}

TEST(LogLineTest, ExactForm) {
  // The timestamp carries 123456789 ns, but the line shows .123456. The fraction is cut to
  // microseconds, not rounded, which would have given .123457.
  Timestamp t = sys_days{year{2025} / 3 / 1} + hours{10} + nanoseconds{123'456'789};
  // The level is right-aligned in five columns, so INFO and WARN get a leading space and DEBUG and
  // ERROR none.
  EXPECT_EQ(format_line(t, Level::Info, "Checking for updates...", false),
            "2025-03-01T10:00:00.123456Z  INFO Checking for updates...\n");
  EXPECT_EQ(format_line(t, Level::Warn, "w", false), "2025-03-01T10:00:00.123456Z  WARN w\n");
  EXPECT_EQ(format_line(t, Level::Debug, "d", false), "2025-03-01T10:00:00.123456Z DEBUG d\n");
  EXPECT_EQ(format_line(std::nullopt, Level::Error, "e", false), "<unknown time> ERROR e\n");
  // With colour on, the timestamp is dimmed (ESC[2m) and WARN is yellow (ESC[33m), each closed by
  // ESC[0m. The level's padding space falls inside the yellow span.
  EXPECT_EQ(format_line(t, Level::Warn, "w", true),
            "\x1b[2m2025-03-01T10:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m w\n");
}

}  // namespace
}  // namespace bm::log
