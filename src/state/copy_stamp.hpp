// When a copy of a tree was last completed, and the clock rule that makes inode change times
// (ctime) a safe test of "changed since". Programs cannot set a ctime: every change of an inode's
// contents or metadata moves it to the current time. So a copy entry written after its source's
// last change has a later ctime than the source, and one changed after the copy was completed has
// a later ctime than the completion. The completion time is kept as an extended attribute of the
// copy's top directory, so that the copy holds nothing but the copied entries. Where the file
// system keeps no such attribute, or the stamp reads later than the clock (the clock was set
// back), there is no stamp and every entry of the copy counts as untrusted.
//
//   wait_for_next_clock_tick();                    // before the first write
//   auto completed_at = read_completion_stamp(copy); // how far the copy can be trusted
//   /* ... bring the copy up to date and sync it ... */
//   write_completion_stamp(copy);
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <time.h>

namespace bm {

// An inode time (mtime or ctime) to the nanosecond, ordered.
struct InodeTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  friend auto operator<=>(const InodeTime&, const InodeTime&) = default;
};

inline InodeTime inode_time(const timespec& time) { return {time.tv_sec, time.tv_nsec}; }

// Waits until the coarse clock that stamps inode changes has passed the current time, so that
// everything changed before the call has a strictly earlier ctime than anything changed after it.
// Bounded (one clock tick, a second at most); it never fails.
void wait_for_next_clock_tick();

// The completion time recorded on `copy`; none when there is none, it cannot be read, or it lies
// later than the current time.
std::optional<InodeTime> read_completion_stamp(const std::filesystem::path& copy);

// Records now as the completion time of `copy`, after waiting for the next clock tick so that a
// later change of any entry has a later ctime. Where the stamp cannot be written, any old one is
// removed: a missing stamp only costs a full copy the next time.
void write_completion_stamp(const std::filesystem::path& copy);

}  // namespace bm
