// The zstd stream decoded on its own thread: every byte arrives once and in order across many
// ring buffers and frames, damage is reported only after the clean output before it, and a
// reader that stops early is never kept waiting by the decoding thread.
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "scratch_directory.hpp"
#include "zstd_stream.hpp"

namespace bm {
namespace {

using testing::ScratchDirectory;
using testing::write_file;

// Bytes that compress, yet tell every position apart, so a reordered or repeated block shows.
std::string numbered_text(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line) + "\n";
  text.resize(size);
  return text;
}

std::string compressed(const std::string& plain) {
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  std::size_t size = ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1);
  frame.resize(size);
  return frame;
}

std::unique_ptr<ZstdSource> open_file(const std::filesystem::path& path) {
  auto source = ZstdSource::open(FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(source.has_value());
  return std::move(*source);
}

// Everything the source delivers, and the error that ended it (empty at a clean end).
std::pair<std::string, std::string> read_all(ZstdSource& source) {
  std::string output;
  for (;;) {
    auto block = source.next_block();
    if (!block) return {output, block.error().message()};
    if (block->empty()) return {output, ""};
    output.append(block->data(), block->size());
  }
}

TEST(ZstdStreamTest, FramesLargerThanTheRingArriveWholeAndInOrder) {
  ScratchDirectory scratch;
  std::string first = numbered_text(9 << 20), second = numbered_text(3 << 20) + "end";
  write_file(scratch / "two.zst", compressed(first) + compressed(second));
  auto source = open_file(scratch / "two.zst");
  auto [output, error] = read_all(*source);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(output == first + second);
}

TEST(ZstdStreamTest, DamageIsReportedAfterTheOutputBeforeIt) {
  ScratchDirectory scratch;
  std::string plain = numbered_text(7 << 20);
  std::string frame = compressed(plain);
  write_file(scratch / "cut.zst", frame.substr(0, frame.size() - 100));
  auto source = open_file(scratch / "cut.zst");
  auto [output, error] = read_all(*source);
  EXPECT_EQ(error, "Truncated zstd stream: the file ends inside a frame");
  EXPECT_GT(output.size(), std::size_t(6 << 20));
  EXPECT_TRUE(plain.starts_with(output));
  EXPECT_EQ(source->next_block().error().message(), error);  // stays failed
}

TEST(ZstdStreamTest, ReaderThatStopsEarlyIsNotKeptWaiting) {
  ScratchDirectory scratch;
  write_file(scratch / "big.zst", compressed(numbered_text(16 << 20)));
  auto source = open_file(scratch / "big.zst");
  ASSERT_TRUE(source->next_block().has_value());
  source.reset();  // the decoder is waiting for a free buffer here; this must not hang
}

}  // namespace
}  // namespace bm
