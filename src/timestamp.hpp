// UTC timestamps with nanosecond precision and their text forms: RFC 3339 for files and JSON,
// microseconds for log lines, and the human form of the status listing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bm {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// "2025-03-01T10:00:00Z", with a fraction of 3, 6 or 9 digits only when it is not zero.
std::string format_rfc3339(Timestamp time);

// Accepts any RFC 3339 date-time (fraction of any length, "Z" or a numeric offset) and returns UTC.
[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text);

// "2025-03-01T10:00:00.123456Z": the log line's time, always six fractional digits.
std::string format_log_time(Timestamp time);

// "2025-03-01 10:00:00.500 UTC": the status listing's form (fraction of 0, 3, 6 or 9 digits).
std::string format_human_time(Timestamp time);

}  // namespace bm
