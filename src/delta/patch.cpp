// The patch codec: one zstd frame per segment of the new file, each compressed with a window of
// the old file as its prefix (raw content, never read as a dictionary) and long-distance matching,
// so that moved and shifted data is found again. Both sides hold only one segment, its prefix and
// the compressed frame in memory. The updater decodes each frame straight into a buffer of the
// segment's size (zstd's stable output buffer), so the decoder allocates no window of its own, and
// caps the window a frame may ask for by the parameters it accepted: a hostile patch cannot make
// it allocate more.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "delta/patch.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "fs_util.hpp"
#include "sha256.hpp"

namespace bm::delta {
namespace {

// Lets unique_ptr free each zstd context with zstd's own function, so every early return in
// make_patch and apply_patch releases it.
struct CompressorDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressorDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Where segment `index` of the new file lies, and which old bytes are its prefix.
struct SegmentPlan {
  std::uint64_t new_start = 0;
  std::uint64_t new_size = 0;
  std::uint64_t prefix_start = 0;
  std::uint64_t prefix_size = 0;
};

// Ceiling division with a floor of one. With 8 MiB segments, a 20 MiB new file gives (20 + 7) / 8
// = 3 segments. A 0-byte file gives 0, which is raised to 1, so both sides still agree on one
// empty frame.
std::uint64_t segment_count(std::uint64_t new_size, std::uint64_t segment_bytes) {
  return std::max<std::uint64_t>(1, (new_size + segment_bytes - 1) / segment_bytes);
}

// make_patch and apply_patch both call this with the same parameters and sizes, so they agree on
// every segment's bounds without storing them in the patch. With S = 8 MiB, M = 4 MiB, old 10 MiB
// and new 20 MiB, index 1 gives new [8, 16) with prefix [4, 10), which is 6 MiB. Index 2 gives new
// [16, 20) and no prefix, because 12 lies past the old file's end.
SegmentPlan plan_segment(const PatchParameters& parameters, std::uint64_t index,
                         std::uint64_t old_size, std::uint64_t new_size) {
  std::uint64_t segment = parameters.segment_bytes;
  std::uint64_t margin = parameters.margin_bytes;
  SegmentPlan plan;
  plan.new_start = index * segment;
  // The inner min keeps the subtraction from wrapping: a start at or past the end of the new file
  // gives a segment of 0 bytes.
  plan.new_size = std::min(segment, new_size - std::min(new_size, plan.new_start));
  // The prefix begins up to M bytes before the segment's own offset, clamped at 0, so data that
  // moved forward by up to M is still inside it.
  plan.prefix_start = plan.new_start > margin ? plan.new_start - margin : 0;
  std::uint64_t prefix_end = std::min(old_size, plan.new_start + segment + margin);
  plan.prefix_size = prefix_end > plan.prefix_start ? prefix_end - plan.prefix_start : 0;
  // An empty prefix always reads as offset 0 and size 0, whatever the segment's position.
  if (plan.prefix_size == 0) plan.prefix_start = 0;
  return plan;
}

// The smallest window that reaches from the end of a segment back to the start of its prefix.
int window_log_for(std::uint64_t bytes) {
  // Starts at zstd's minimum and doubles the window until it covers the bytes, capped at the
  // 64-bit maximum. For a 6 MiB prefix plus an 8 MiB segment, 14 MiB is needed, so the loop stops
  // at log 24 (16 MiB).
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < ZSTD_WINDOWLOG_MAX_64 && (std::uint64_t(1) << log) < bytes) ++log;
  return log;
}

int largest_window_log(const PatchParameters& parameters) {
  // This is the largest span one frame can need: a prefix of at most S + 2M plus a segment of at
  // most S. With the defaults of 8 MiB and 4 MiB that is 24 MiB, which gives log 25.
  return window_log_for(2 * parameters.segment_bytes + 2 * parameters.margin_bytes);
}

// The size comes from the open descriptor, so it and the later preads refer to the same file even
// if its path is replaced.
Result<std::uint64_t> file_size(int fd, std::string_view which) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail_with(fmt::format("Failed to read the {} file", which), errno_error(errno));
  }
  return std::uint64_t(info.st_size);
}

// pread may return fewer bytes than asked, so the loop continues until size bytes have arrived. A
// return of 0 before that means the file shrank after fstat, which is reported as an error rather
// than leaving part of the buffer stale.
Result<void> read_exactly(int fd, char* buffer, std::uint64_t size, std::uint64_t offset,
                          std::string_view which) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buffer, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(fmt::format("Failed to read the {} file", which), errno_error(errno));
    if (n == 0) return fail("The {} file ended early: it changed while being read", which);
    buffer += n;
    size -= std::uint64_t(n);
    offset += std::uint64_t(n);
  }
  return {};
}

// Both sides run this check. A segment size of 0 would make segment_count divide by zero. The
// upper bounds keep the buffers and the zstd window within about 2 * 16 + 2 * 8 MiB.
Result<void> check_parameters(const PatchParameters& parameters) {
  if (parameters.segment_bytes == 0 || parameters.segment_bytes > kMaxSegmentBytes ||
      parameters.margin_bytes > kMaxMarginBytes) {
    return fail("Patch parameters out of bounds: segment {} bytes (1 to {}), margin {} bytes (up to {})",
                parameters.segment_bytes, kMaxSegmentBytes, parameters.margin_bytes,
                kMaxMarginBytes);
  }
  return {};
}

Error zstd_error(std::string_view context, std::size_t code) {
  return Error(ZSTD_getErrorName(code)).wrap(std::string(context));
}

// Set for every frame, because the window log depends on each segment's prefix and size. The
// checksum flag makes zstd verify each frame's content when it is decoded.
Result<void> set_compression(ZSTD_CCtx* context, int level, int window_log) {
  std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_compressionLevel, level},      {ZSTD_c_windowLog, window_log},
      {ZSTD_c_enableLongDistanceMatching, 1}, {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
  };
  for (auto [parameter, value] : settings) {
    std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
    if (ZSTD_isError(result)) return std::unexpected(zstd_error("Failed to set up zstd", result));
  }
  return {};
}

// The buffers one side of the codec holds, whatever the file sizes.
struct SegmentBuffers {
  std::vector<char> prefix;
  std::vector<char> segment;

  // Both buffers are sized once for the largest prefix and segment the file sizes allow, then
  // reused for every segment. The segment buffer holds at least one byte, so an empty new file
  // still has a buffer.
  SegmentBuffers(const PatchParameters& parameters, std::uint64_t old_size, std::uint64_t new_size)
      : prefix(std::min(old_size, parameters.segment_bytes + 2 * parameters.margin_bytes)),
        segment(std::max<std::uint64_t>(1, std::min(new_size, parameters.segment_bytes))) {}
};

// make_patch sizes frame once to ZSTD_compressBound of the segment buffer, so every segment
// compresses in a single ZSTD_compress2 call and the buffer never grows.
struct Encoder {
  std::unique_ptr<ZSTD_CCtx, CompressorDeleter> context{ZSTD_createCCtx()};
  std::vector<char> frame;
  int level = 0;
};

Result<void> encode_segment(Encoder& encoder, SegmentBuffers& buffers, const SegmentPlan& plan,
                            const PatchSink& sink) {
  ZSTD_CCtx* context = encoder.context.get();
  // Drops the previous frame's session state. The parameters are then set again, with this
  // segment's window.
  ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  if (auto set = set_compression(context, encoder.level,
                                 window_log_for(plan.prefix_size + plan.new_size));
      !set) {
    return set;
  }
  // A referenced prefix applies to one frame only, so it is attached again for each segment. Its
  // bytes are used raw, matching ZSTD_DCtx_refPrefix in decode_segment, and the buffer must stay
  // unchanged until compression returns.
  std::size_t result = ZSTD_CCtx_refPrefix(context, buffers.prefix.data(), plan.prefix_size);
  if (!ZSTD_isError(result)) {
    result = ZSTD_compress2(context, encoder.frame.data(), encoder.frame.size(),
                            buffers.segment.data(), plan.new_size);
  }
  if (ZSTD_isError(result)) return std::unexpected(zstd_error("Failed to make a patch", result));
  // result is the compressed size, so each sink call receives exactly one whole frame.
  return sink({encoder.frame.data(), result});
}

// Pulls patch bytes from the source as the decoder asks for them.
struct PatchInput {
  const PatchSource& source;
  // Bytes already pulled from the source but not yet used. One chunk can end one frame and begin
  // the next, so the remainder waits here for the next decode_segment or for expect_end.
  std::span<const char> pending;

  // False at the end of the patch.
  Result<bool> fill() {
    if (!pending.empty()) return true;
    auto next = source();
    if (!next) return std::unexpected(std::move(next.error()));
    pending = *next;
    return !pending.empty();
  }
  // Called with in.pos after each decompress step, so only the bytes zstd actually consumed are
  // dropped.
  void consume(std::size_t count) { pending = pending.subspan(count); }
};

struct Decoder {
  std::unique_ptr<ZSTD_DCtx, DecompressorDeleter> context{ZSTD_createDCtx()};
};

// The window cap comes from the accepted parameters, not from any frame header. A frame asking for
// a window larger than the power of two covering 2S + 2M therefore fails. Stable output requires
// the output buffer, its size and its position to stay the same across calls within a frame, which
// decode_segment keeps.
Result<void> set_decompression(ZSTD_DCtx* context, const PatchParameters& parameters) {
  std::size_t result = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax,
                                              largest_window_log(parameters));
  if (!ZSTD_isError(result)) result = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
  if (ZSTD_isError(result)) return std::unexpected(zstd_error("Failed to set up zstd", result));
  return {};
}

// Decodes one frame into the segment buffer; it must give exactly the segment's bytes.
Result<void> decode_segment(ZSTD_DCtx* context, SegmentBuffers& buffers, const SegmentPlan& plan,
                            std::uint64_t index, PatchInput& input) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  // This must be the same old bytes the encoder used, read by the same plan. A different prefix
  // decodes to different bytes, which the frame checksum reports as an error.
  std::size_t result = ZSTD_DCtx_refPrefix(context, buffers.prefix.data(), plan.prefix_size);
  if (ZSTD_isError(result)) return std::unexpected(zstd_error("Failed to set up zstd", result));
  // One output object serves every call of the loop, as stable output requires. Its size is
  // exactly the segment's, so a frame cannot write past the buffer.
  ZSTD_outBuffer output{buffers.segment.data(), plan.new_size, 0};
  for (;;) {
    auto more = input.fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fail("Patch ends inside segment {}", index);
    ZSTD_inBuffer in{input.pending.data(), input.pending.size(), 0};
    // A return of 0 means the frame is fully decoded and flushed. Any other value means zstd wants
    // more input, so the loop fetches more from the source.
    result = ZSTD_decompressStream(context, &output, &in);
    input.consume(in.pos);
    if (ZSTD_isError(result)) {
      return std::unexpected(zstd_error(fmt::format("Corrupt patch in segment {}", index), result));
    }
    if (result == 0) break;
  }
  // Catches a frame that ends cleanly but holds fewer bytes than the plan expects.
  if (output.pos != plan.new_size) {
    return fail("Patch segment {} gives {} bytes, expected {}", index, output.pos, plan.new_size);
  }
  return {};
}

// After the last segment, the source must report its end. Leftover bytes, whether still pending or
// newly pulled, fail the patch.
Result<void> expect_end(PatchInput& input) {
  auto more = input.fill();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return fail("Patch has bytes after its last segment");
  return {};
}

}  // namespace

// Works one segment at a time. Each pass reads the new segment and its old prefix into the shared
// buffers, then hands one frame to the sink. An error from either file or from the sink stops the
// patch at that segment.
Result<void> make_patch(int old_fd, int new_fd, const PatchParameters& parameters, int level,
                        const PatchSink& sink) {
  if (auto checked = check_parameters(parameters); !checked) return checked;
  auto old_size = file_size(old_fd, "old");
  auto new_size = file_size(new_fd, "new");
  if (!old_size) return std::unexpected(std::move(old_size.error()));
  if (!new_size) return std::unexpected(std::move(new_size.error()));
  SegmentBuffers buffers(parameters, *old_size, *new_size);
  Encoder encoder;
  encoder.level = level;
  encoder.frame.resize(ZSTD_compressBound(buffers.segment.size()));
  if (!encoder.context) return fail("Failed to set up zstd: out of memory");
  for (std::uint64_t index = 0; index < segment_count(*new_size, parameters.segment_bytes); ++index) {
    SegmentPlan plan = plan_segment(parameters, index, *old_size, *new_size);
    auto read = read_exactly(new_fd, buffers.segment.data(), plan.new_size, plan.new_start, "new");
    if (read) read = read_exactly(old_fd, buffers.prefix.data(), plan.prefix_size, plan.prefix_start, "old");
    if (read) read = encode_segment(encoder, buffers, plan, sink);
    if (!read) return read;
  }
  return {};
}

// Mirrors make_patch, with expected_size in place of the new file's size. The segment count and
// plans come from expected_size, so a patch made for a different size fails: a segment comes out
// short, the patch ends early, or bytes are left over.
Result<std::string> apply_patch(int old_fd, const PatchParameters& parameters,
                                const PatchSource& source, int out_fd,
                                std::uint64_t expected_size) {
  if (auto checked = check_parameters(parameters); !checked) return std::unexpected(checked.error());
  auto old_size = file_size(old_fd, "old");
  if (!old_size) return std::unexpected(std::move(old_size.error()));
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(std::move(hasher.error()));
  Decoder decoder;
  if (!decoder.context) return fail("Failed to set up zstd: out of memory");
  if (auto set = set_decompression(decoder.context.get(), parameters); !set) {
    return std::unexpected(set.error());
  }
  SegmentBuffers buffers(parameters, *old_size, expected_size);
  PatchInput input{source, {}};
  for (std::uint64_t index = 0; index < segment_count(expected_size, parameters.segment_bytes); ++index) {
    SegmentPlan plan = plan_segment(parameters, index, *old_size, expected_size);
    auto done = read_exactly(old_fd, buffers.prefix.data(), plan.prefix_size, plan.prefix_start, "old");
    if (done) done = decode_segment(decoder.context.get(), buffers, plan, index, input);
    if (done) done = write_all(out_fd, {buffers.segment.data(), plan.new_size});
    if (!done) return std::unexpected(std::move(done.error()));
    // Hashed only after write_all succeeded, so the digest covers just the bytes handed on to
    // out_fd, in order.
    hasher->update({buffers.segment.data(), plan.new_size});
  }
  if (auto ended = expect_end(input); !ended) return std::unexpected(ended.error());
  return hasher->finish_hex();
}

}  // namespace bm::delta
