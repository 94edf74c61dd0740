// Time text in the forms the state file, the log and the status listing use.
#include "timestamp.hpp"

#include <charconv>

#include <fmt/format.h>

namespace bm {
namespace {

using namespace std::chrono;

struct Parts {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

// Flooring to days, not truncating, keeps the time of day non-negative before 1970: one nanosecond
// before the epoch splits into 1969-12-31 and 23:59:59.999999999.
Parts split(Timestamp t) {
  auto day = floor<days>(t);
  return {year_month_day{day}, hh_mm_ss<nanoseconds>{t - day}};
}

// The shortest of 0, 3, 6 or 9 digits that shows the nanoseconds exactly, with its leading dot.
std::string fraction_text(long long nanos) {
  // For example, 500000000 gives ".500", 123456000 gives ".123456" and 1500 gives ".000001500".
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string date_text(const year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string clock_text(const hh_mm_ss<nanoseconds>& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hours().count(), t.minutes().count(), t.seconds().count());
}

// Takes exactly count digits and consumes them only on success. On failure the text is left where
// it was, and value may hold a partial number.
bool read_digits(std::string_view& text, std::size_t count, int& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return true;
}

// Consumes one character if it is any of the choices, so "Tt " accepts a T, a t or a space between
// the date and the time.
bool expect(std::string_view& text, std::string_view choices) {
  if (text.empty() || choices.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Timestamp now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_rfc3339(Timestamp t) {
  auto [date, time] = split(t);
  return date_text(date) + "T" + clock_text(time) + fraction_text(time.subseconds().count()) + "Z";
}

std::string format_log_time(Timestamp t) {
  auto [date, time] = split(t);
  // The fraction is truncated to microseconds, not rounded: 123456789 ns prints as ".123456".
  return fmt::format("{}T{}.{:06}Z", date_text(date), clock_text(time),
                     time.subseconds().count() / 1000);
}

std::string format_human_time(Timestamp t) {
  auto [date, time] = split(t);
  return date_text(date) + " " + clock_text(time) + fraction_text(time.subseconds().count()) + " UTC";
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  // The view is consumed while parsing, so a copy keeps the whole input for the error message.
  const std::string original(text);
  auto invalid = [&] { return fail("invalid RFC 3339 timestamp: {:?}", original); };
  int y, mo, d, h, mi, s;
  if (!read_digits(text, 4, y) || !expect(text, "-") || !read_digits(text, 2, mo) ||
      !expect(text, "-") || !read_digits(text, 2, d) || !expect(text, "Tt ") ||
      !read_digits(text, 2, h) || !expect(text, ":") || !read_digits(text, 2, mi) ||
      !expect(text, ":") || !read_digits(text, 2, s)) {
    return invalid();
  }
  long long nanos = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    int digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // Digits past the ninth are dropped, not rounded. Fewer digits are scaled up below: ".5"
      // reads 5, then times 10^8 gives 500000000 ns.
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    // A dot with no digits after it is rejected.
    if (digits == 0) return invalid();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  minutes offset{0};
  // Z or z means UTC, so the offset stays zero.
  if (expect(text, "Zz")) {
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    int oh, om;
    if (!read_digits(text, 2, oh) || !expect(text, ":") || !read_digits(text, 2, om) || oh > 23 ||
        om > 59) {
      return invalid();
    }
    // For example, "-05:30" gives -330 minutes.
    offset = minutes{sign * (oh * 60 + om)};
  } else {
    return invalid();
  }
  // Any text after the offset makes the whole timestamp invalid.
  if (!text.empty()) return invalid();
  year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // A leap second (60) is accepted and lands on the next second's start, as UTC clocks count it.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return invalid();
  // Nanoseconds in 64 bits span the years 1678 to 2261; anything outside would overflow.
  if (y < 1678 || y > 2261) return invalid();
  Timestamp local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  // Subtracting the offset turns local time into UTC: "10:00:00+02:00" becomes 08:00:00Z, and
  // "-05:30" adds 5 h 30 min.
  return local - offset;
}

}  // namespace bm
