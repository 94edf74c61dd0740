// A zstd stream read from a file and decoded frame after frame on a thread of its own, into a
// small fixed ring of output buffers: the input side of package extraction, which keeps the
// decoder busy on one core while the caller parses and writes on the other. Memory use is one
// input buffer and four 1 MiB output buffers, whatever the size of the stream. A decoder or read
// error met after some output is held back until that output has been consumed, so whatever
// decoded cleanly before the damage is still delivered.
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
  // Takes the open file and starts decoding it; fails only when the decoder cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<ZstdSource>> open(FileDescriptor file);
  // Stops the decoding thread and waits for it.
  ~ZstdSource();
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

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
