// The zstd stream on libzstd's streaming decoder: the file is read in small pieces and decoded
// into the output buffer until it is full, the stream ends, or an error is met.
#include "zstd_stream.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

namespace bm {
namespace {

constexpr std::size_t kInputBufferSize = 8 * 1024;
constexpr std::size_t kOutputBufferSize = 1024 * 1024;

struct DecoderFree {
  void operator()(ZSTD_DStream* decoder) const { ZSTD_freeDStream(decoder); }
};
using Decoder = std::unique_ptr<ZSTD_DStream, DecoderFree>;

}  // namespace

struct ZstdSource::State {
  FileDescriptor file;
  Decoder decoder;
  std::unique_ptr<char[]> input_buffer = std::make_unique<char[]>(kInputBufferSize);
  std::unique_ptr<char[]> output_buffer = std::make_unique<char[]>(kOutputBufferSize);
  ZSTD_inBuffer input{nullptr, 0, 0};
  bool input_finished = false;
  std::size_t total_input = 0;
  std::size_t frame_remaining = 0;  // decoder's hint: 0 between frames
  std::optional<Error> error;

  void refill() {
    for (;;) {
      ssize_t count = ::read(file.get(), input_buffer.get(), kInputBufferSize);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        error = errno_error(errno);
        return;
      }
      input = {input_buffer.get(), std::size_t(count), 0};
      input_finished = count == 0;
      total_input += std::size_t(count);
      return;
    }
  }

  // False at the end of the stream (clean, between frames) or at an error.
  bool decode_step(ZSTD_outBuffer& output) {
    if (input.pos == input.size && !input_finished) refill();
    if (error) return false;
    bool at_end = input_finished && input.pos == input.size;
    if (at_end && frame_remaining == 0) {
      if (total_input == 0) error = Error("Truncated zstd stream: the file is empty");
      return false;
    }
    std::size_t output_before = output.pos;
    std::size_t result = ZSTD_decompressStream(decoder.get(), &output, &input);
    if (ZSTD_isError(result)) {
      error = Error(fmt::format("zstd: {}", ZSTD_getErrorName(result)));
      return false;
    }
    frame_remaining = result;
    if (at_end && output.pos == output_before) {
      error = Error("Truncated zstd stream: the file ends inside a frame");
      return false;
    }
    return true;
  }
};

ZstdSource::ZstdSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdSource::~ZstdSource() = default;

Result<std::unique_ptr<ZstdSource>> ZstdSource::open(FileDescriptor file) {
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Decoder decoder(ZSTD_createDStream());
  if (!decoder) return fail("Failed to create zstd decoder");
  if (std::size_t result = ZSTD_initDStream(decoder.get()); ZSTD_isError(result)) {
    return fail_with("Failed to create zstd decoder", Error(ZSTD_getErrorName(result)));
  }
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  state->decoder = std::move(decoder);
  return std::unique_ptr<ZstdSource>(new ZstdSource(std::move(state)));
}

Result<std::span<const char>> ZstdSource::next_block() {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  ZSTD_outBuffer output{s.output_buffer.get(), kOutputBufferSize, 0};
  while (output.pos < output.size && s.decode_step(output)) {
  }
  if (s.error && output.pos == 0) return std::unexpected(*s.error);
  return std::span<const char>(s.output_buffer.get(), output.pos);
}

}  // namespace bm
