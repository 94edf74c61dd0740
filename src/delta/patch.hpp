// Binary patches between two versions of one file, made by the publisher and applied by the
// updater. A patch is a sequence of zstd frames, one per segment of the new file: segment i holds
// new bytes [i*S, min((i+1)*S, new_size)) and is compressed with the old file's bytes
// [max(0, i*S - M), min(old_size, (i+1)*S + M)) as its prefix (S = segment_bytes,
// M = margin_bytes), so a patch against a file of any size is made and applied with memory of
// about 2*S + 2*M, streaming, and the old file is read with pread, never whole. A new file of 0
// bytes has one empty frame.
//
//   // publisher
//   auto made = make_patch(old_fd, new_fd, {.segment_bytes = ..., .margin_bytes = ...}, level, sink);
//   // updater: patch bytes pulled from the delta package, the new file written to out_fd
//   auto digest = apply_patch(old_fd, params, next_patch_bytes, out_fd, expected_size);
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "error.hpp"

namespace bm::delta {

struct PatchParameters {
  std::uint64_t segment_bytes = 8ull << 20;
  std::uint64_t margin_bytes = 4ull << 20;
};

// The largest parameters an updater accepts (memory bound); a description asking for more is
// refused and the update takes the full package.
inline constexpr std::uint64_t kMaxSegmentBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxMarginBytes = 8ull << 20;

// Receives the patch's bytes in order.
using PatchSink = std::function<Result<void>(std::span<const char>)>;
// Returns the next bytes of the patch; an empty span at its end.
using PatchSource = std::function<Result<std::span<const char>>()>;

// Writes the patch that turns the file open at `old_fd` into the one at `new_fd` (both read from
// offset 0 with pread) to `sink`.
[[nodiscard]] Result<void> make_patch(int old_fd, int new_fd, const PatchParameters& parameters,
                                      int level, const PatchSink& sink);

// Rebuilds the new file into `out_fd` (written from its current offset) from the old file and the
// patch; returns the SHA-256 (lowercase hex) of the bytes written. A patch that is corrupt, ends
// early, has bytes left over or gives other than `expected_size` bytes is an error.
[[nodiscard]] Result<std::string> apply_patch(int old_fd, const PatchParameters& parameters,
                                              const PatchSource& source, int out_fd,
                                              std::uint64_t expected_size);

}  // namespace bm::delta
