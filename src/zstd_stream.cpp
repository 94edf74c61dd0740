// The zstd stream on libzstd's streaming decoder, run by a decoding thread that fills a ring of
// output buffers while the caller consumes them. The decoder reads the file in pieces and decodes
// into a free buffer until it is full, the stream ends, or an error is met; it then hands the
// buffer over in order, followed by one final item saying how the stream ended. The caller owns
// exactly one buffer at a time (the one its last span points into) and gives it back on its next
// call, so the decoder never writes into bytes the caller may still read.
#include "zstd_stream.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

namespace bm {
namespace {

constexpr std::size_t kInputBufferSize = 128 * 1024;
constexpr std::size_t kOutputBufferSize = 1024 * 1024;
// Enough for the decoder to run ahead of one slow write without letting memory grow.
constexpr std::size_t kOutputBufferCount = 4;
constexpr std::size_t kNoBuffer = kOutputBufferCount;

struct DecoderFree {
  void operator()(ZSTD_DStream* decoder) const { ZSTD_freeDStream(decoder); }
};
using Decoder = std::unique_ptr<ZSTD_DStream, DecoderFree>;

// The decoding side alone: the file, the decoder and its input buffer. Used only by the decoding
// thread once that has started.
struct StreamDecoder {
  FileDescriptor file;
  Decoder decoder;
  std::unique_ptr<char[]> input_buffer = std::make_unique<char[]>(kInputBufferSize);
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

  // Decodes into `buffer` until it is full; false once the stream has ended or failed.
  bool fill(char* buffer, std::size_t& size) {
    ZSTD_outBuffer output{buffer, kOutputBufferSize, 0};
    bool more = true;
    while (output.pos < output.size && (more = decode_step(output))) {
    }
    size = output.pos;
    return more;
  }
};

// One item handed from the decoder to the caller: a filled buffer, or (buffer == kNoBuffer) the
// end of the stream, clean when `error` is empty.
struct Handed {
  std::size_t buffer = kNoBuffer;
  std::size_t size = 0;
  std::optional<Error> error;
};

}  // namespace

struct ZstdSource::State {
  StreamDecoder decoder;
  std::array<std::unique_ptr<char[]>, kOutputBufferCount> buffers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> free_buffers;  // guarded by mutex
  std::deque<Handed> handed;              // guarded by mutex
  bool stopping = false;                  // guarded by mutex
  std::size_t held = kNoBuffer;           // the caller's buffer; caller's thread only
  std::optional<Handed> final_item;       // the end, once the caller has met it
  std::thread thread;

  State() {
    for (std::size_t index = 0; index < kOutputBufferCount; ++index) {
      buffers[index] = std::make_unique<char[]>(kOutputBufferSize);
      free_buffers.push_back(index);
    }
  }

  // A free buffer for the decoder, or nothing once the caller is gone.
  std::optional<std::size_t> take_free_buffer() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping || !free_buffers.empty(); });
    if (stopping) return std::nullopt;
    std::size_t index = free_buffers.back();
    free_buffers.pop_back();
    return index;
  }

  void hand_over(Handed item) {
    {
      std::lock_guard lock(mutex);
      handed.push_back(std::move(item));
    }
    changed.notify_all();
  }

  // The decoding thread: fills buffers in order until the stream ends or fails.
  void decode_all() {
    for (;;) {
      auto index = take_free_buffer();
      if (!index) return;
      std::size_t size = 0;
      bool more = decoder.fill(buffers[*index].get(), size);
      if (size > 0) hand_over({*index, size, std::nullopt});
      else give_back(*index);
      if (!more) return hand_over({kNoBuffer, 0, decoder.error});
    }
  }

  void give_back(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      free_buffers.push_back(index);
    }
    changed.notify_all();
  }

  Handed next_handed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !handed.empty(); });
    Handed item = std::move(handed.front());
    handed.pop_front();
    return item;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

ZstdSource::ZstdSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdSource::~ZstdSource() { state_->stop(); }

Result<std::unique_ptr<ZstdSource>> ZstdSource::open(FileDescriptor file) {
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Decoder decoder(ZSTD_createDStream());
  if (!decoder) return fail("Failed to create zstd decoder");
  if (std::size_t result = ZSTD_initDStream(decoder.get()); ZSTD_isError(result)) {
    return fail_with("Failed to create zstd decoder", Error(ZSTD_getErrorName(result)));
  }
  auto state = std::make_unique<State>();
  state->decoder.file = std::move(file);
  state->decoder.decoder = std::move(decoder);
  state->thread = std::thread([raw = state.get()] { raw->decode_all(); });
  return std::unique_ptr<ZstdSource>(new ZstdSource(std::move(state)));
}

Result<std::span<const char>> ZstdSource::next_block() {
  State& s = *state_;
  if (s.held != kNoBuffer) s.give_back(std::exchange(s.held, kNoBuffer));
  if (!s.final_item) {
    Handed item = s.next_handed();
    if (item.buffer != kNoBuffer) {
      s.held = item.buffer;
      return std::span<const char>(s.buffers[item.buffer].get(), item.size);
    }
    s.final_item = std::move(item);
  }
  if (s.final_item->error) return std::unexpected(*s.final_item->error);
  return std::span<const char>();
}

}  // namespace bm
