// A zstd stream read from a file, decoded frame after frame into one fixed output buffer: the
// input side of package extraction. Memory use is an 8 KiB input buffer and a 1 MiB output
// buffer, whatever the size of the stream. A decoder or read error met after some output is held
// back until that output has been consumed, so whatever decoded cleanly before the damage is
// still delivered.
//
//   auto source = ZstdSource::open(std::move(descriptor));
//   for (auto block = (*source)->next_block(); block && !block->empty(); block = ...) use(*block);
#pragma once

#include <memory>
#include <span>

#include "error.hpp"
#include "fs_util.hpp"

namespace bm {

class ZstdSource {
 public:
  // Takes the open file; fails only when the decoder cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<ZstdSource>> open(FileDescriptor file);
  ~ZstdSource();

  // The next decoded bytes; empty at the clean end of the stream (between frames). The span stays
  // valid until the next call. "Truncated zstd stream: ..." for an empty file or one that ends
  // inside a frame, "zstd: ..." for the decoder's own errors, the system's text for a read error.
  [[nodiscard]] Result<std::span<const char>> next_block();

  struct State;

 private:
  explicit ZstdSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bm
