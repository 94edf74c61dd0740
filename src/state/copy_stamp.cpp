// The completion stamp of a copy: "seconds.nanoseconds" of the real-time clock in an extended
// attribute of the copy's top directory, and the wait for the clock tick that separates the
// changes made before a point from those made after it. Inode times come from the kernel's coarse
// real-time clock (or, on some file systems, a finer one that never runs behind it), so once the
// coarse clock has passed a reading of the fine clock, every later change is stamped after it.
#include "state/copy_stamp.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <sys/xattr.h>

namespace bm {
namespace {

constexpr const char* kStampAttribute = "user.bm-updater.copy-completed";
constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr int kMaximumTickWaits = 1000;  // of a millisecond each: a tick is 1 to 10 ms

InodeTime clock_now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return inode_time(now);
}

// Returns the fine reading it waited past, or none when the bound ran out first.
std::optional<InodeTime> wait_past_now() {
  const InodeTime start = clock_now(CLOCK_REALTIME);
  for (int attempt = 0; attempt < kMaximumTickWaits; ++attempt) {
    if (clock_now(CLOCK_REALTIME_COARSE) > start) return start;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<InodeTime> parse_stamp(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return std::nullopt;
  auto seconds = parse_number(text.substr(0, dot));
  auto nanoseconds = parse_number(text.substr(dot + 1));
  if (!seconds || !nanoseconds || *nanoseconds >= kNanosecondsPerSecond) return std::nullopt;
  return InodeTime{*seconds, *nanoseconds};
}

}  // namespace

void wait_for_next_clock_tick() { (void)wait_past_now(); }

std::optional<InodeTime> read_completion_stamp(const std::filesystem::path& copy) {
  char text[64];
  const ssize_t length = ::lgetxattr(copy.c_str(), kStampAttribute, text, sizeof text);
  if (length <= 0) return std::nullopt;
  auto stamp = parse_stamp(std::string_view(text, std::size_t(length)));
  // A stamp from the future means the clock was set back since: ctimes no longer order changes.
  if (!stamp || *stamp > clock_now(CLOCK_REALTIME)) return std::nullopt;
  return stamp;
}

void write_completion_stamp(const std::filesystem::path& copy) {
  const auto completed_at = wait_past_now();
  if (completed_at) {
    const std::string text = fmt::format("{}.{:09}", completed_at->seconds, completed_at->nanoseconds);
    if (::lsetxattr(copy.c_str(), kStampAttribute, text.data(), text.size(), 0) == 0) return;
  }
  ::lremovexattr(copy.c_str(), kStampAttribute);
}

}  // namespace bm
