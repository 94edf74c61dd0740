/*
 * Checks the RFC 3339 formatter and parser, plus the log and human forms, all in UTC. Formatting
 * writes the shortest exact fraction in groups of three digits and parsing must read it back
 * unchanged. Offsets are converted to UTC, and malformed, impossible or out-of-range text is
 * refused.
 */
#include "timestamp.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields through sys_days, with an optional nanosecond part.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long nanos = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{nanos};
}

TEST(TimestampTest, Rfc3339WritesTheShortestExactFraction) {
  struct {
    long long nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T10:00:00Z"},
      {113'000'000, "2025-03-01T10:00:00.113Z"},
      {500'000, "2025-03-01T10:00:00.000500Z"},
      {1, "2025-03-01T10:00:00.000000001Z"},
      {123'456'789, "2025-03-01T10:00:00.123456789Z"},
      {500'000'000, "2025-03-01T10:00:00.500Z"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 10, 0, 0, row.nanos)), row.text) << row.nanos;
    auto parsed = parse_rfc3339(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(*parsed, at(2025, 3, 1, 10, 0, 0, row.nanos)) << row.text;
  }
}

TEST(TimestampTest, ParsingConvertsOffsetsToUtcAndRefusesNonsense) {
  // 12:30 at +02:30 minus two and a half hours is 10:00 UTC; at -05:00 the hours are added
  // instead.
  EXPECT_EQ(*parse_rfc3339("2025-03-01T12:30:00+02:30"), at(2025, 3, 1, 10, 0, 0));
  EXPECT_EQ(*parse_rfc3339("2025-03-01T05:00:00.5-05:00"), at(2025, 3, 1, 10, 0, 0, 500'000'000));
  EXPECT_EQ(*parse_rfc3339("2025-03-01t10:00:00z"), at(2025, 3, 1, 10, 0, 0));
  // Refused: empty text, date only, no zone, a day past the month's end, hour 24, a dot with no
  // digits, text after the zone, an offset without a colon, a word, and years far after or far
  // before the present.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T10:00:00", "2025-02-30T10:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00Zx",
                          "2025-03-01T10:00:00+0200", "yesterday",
                          "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(TimestampTest, LogAndHumanForms) {
  Timestamp t = at(2025, 3, 1, 10, 0, 0, 123'456'789);
  // The log form always has six digits and truncates: 123456789 ns gives .123456.
  EXPECT_EQ(format_log_time(t), "2025-03-01T10:00:00.123456Z");
  EXPECT_EQ(format_log_time(at(2025, 3, 1, 10, 0, 0)), "2025-03-01T10:00:00.000000Z");
  EXPECT_EQ(format_human_time(t), "2025-03-01 10:00:00.123456789 UTC");
  // The human form drops a zero fraction and otherwise writes the shortest exact group, like the
  // RFC form.
  EXPECT_EQ(format_human_time(at(2025, 3, 1, 10, 0, 0, 500'000'000)), "2025-03-01 10:00:00.500 UTC");
  EXPECT_EQ(format_human_time(at(2025, 3, 1, 10, 0, 0)), "2025-03-01 10:00:00 UTC");
}

}  // namespace
}  // namespace bm
