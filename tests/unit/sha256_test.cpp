// SHA-256 of files (small ones hashed on the calling thread, large ones through the hashing thread)
// against known digests, the verification messages, and the hashing pipe fed in awkward pieces:
// every split must give the digest of the whole.
#include "sha256.hpp"

#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs_util.hpp"
#include "scratch_directory.hpp"

namespace bm {
namespace {

using testing::ScratchDirectory;
using testing::write_file;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = char(generator());
  return bytes;
}

std::string digest_on_this_thread(std::string_view bytes) {
  auto hasher = Sha256::create();
  hasher->update(bytes);
  return hasher->finish_hex();
}

TEST(Sha256File, DigestsOfKnownContentsOnEitherSideOfTheThreadThreshold) {
  ScratchDirectory dir;
  struct {
    std::string name;
    std::string content;
    std::string digest;
  } rows[] = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", kAbcDigest},
      {"million", std::string(1000000, 'a'), kMillionADigest},
  };
  for (const auto& row : rows) {
    write_file(dir / row.name, row.content);
    EXPECT_EQ(sha256_file_hex(dir / row.name), row.digest) << row.name;
  }
  // Large enough for the hashing thread, with a short last buffer.
  std::string large = random_bytes(5 * Sha256Pipe::kBufferSize + 12345);
  write_file(dir / "large", large);
  EXPECT_EQ(sha256_file_hex(dir / "large"), digest_on_this_thread(large));
  EXPECT_TRUE(verify_file_sha256(dir / "large", digest_on_this_thread(large)));
}

TEST(Sha256File, VerificationIgnoresCaseOnly) {
  ScratchDirectory dir;
  write_file(dir / "abc", "abc");
  std::string upper = kAbcDigest;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_sha256(dir / "abc", upper));
  EXPECT_TRUE(verify_file_sha256(FileDigest{dir / "abc", kAbcDigest}, upper));

  std::string refused[] = {std::string(kAbcDigest) + "\n", std::string(kAbcDigest) + " ", "", kEmptyDigest};
  for (const auto& expected : refused) {
    Error mismatch(fmt::format("SHA-256 mismatch: expected {}, got {}", expected, kAbcDigest));
    EXPECT_EQ(verify_file_sha256(dir / "abc", expected).error(), mismatch);
    EXPECT_EQ(verify_file_sha256(FileDigest{dir / "abc", kAbcDigest}, expected).error(), mismatch);
  }
}

TEST(Sha256File, UnreadableFilesNameTheStep) {
  ScratchDirectory dir;
  auto missing = dir / "missing";
  EXPECT_EQ(verify_file_sha256(missing, kEmptyDigest).error().chain(),
            (std::vector<std::string>{"Failed to open file for verification", "No such file or directory"}));
  EXPECT_EQ(sha256_file_hex(missing).error().chain(),
            (std::vector<std::string>{"Failed to open file for hashing: " + missing.string(),
                                      "No such file or directory"}));
  // A directory opens but cannot be read: the verification returns the read error unwrapped.
  EXPECT_EQ(verify_file_sha256(dir.path(), kEmptyDigest).error().chain(),
            (std::vector<std::string>{"Is a directory"}));
  EXPECT_EQ(sha256_file_hex(dir.path()).error().chain(),
            (std::vector<std::string>{"Failed to read file for hashing: " + dir.path().string(),
                                      "Is a directory"}));
}

TEST(Sha256Pipe, AnySplitOfTheBytesGivesTheDigestOfTheWhole) {
  const std::size_t kBuffer = Sha256Pipe::kBufferSize;
  // More than the whole ring, so the producer has to wait for buffers to come back.
  const std::string bytes = random_bytes((Sha256Pipe::kBufferCount + 3) * kBuffer + 777);
  struct {
    const char* name;
    std::size_t total;
    std::size_t piece;
  } rows[] = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"one buffer less a byte", kBuffer - 1, 16 * 1024},
      {"exactly one buffer", kBuffer, kBuffer},
      {"one buffer and a byte", kBuffer + 1, kBuffer},
      {"transfer-sized pieces past the ring", bytes.size(), 16 * 1024},
      {"odd pieces past the ring", bytes.size(), 65521},
      {"one piece larger than the ring", bytes.size(), bytes.size()},
  };
  for (const auto& row : rows) {
    std::string_view whole(bytes.data(), row.total);
    auto pipe = Sha256Pipe::start();
    ASSERT_TRUE(pipe);
    for (std::size_t at = 0; at < whole.size(); at += row.piece) {
      (*pipe)->feed(whole.substr(at, row.piece));
    }
    EXPECT_EQ((*pipe)->finish(), digest_on_this_thread(whole)) << row.name;
  }
}

TEST(Sha256Pipe, FileBytesUpToALimitThenFedBytesContinueTheDigest) {
  ScratchDirectory dir;
  const std::string bytes = random_bytes(3 * Sha256Pipe::kBufferSize + 99);
  const std::size_t kOnDisk = Sha256Pipe::kBufferSize + 5;
  write_file(dir / "partial", bytes);  // longer than the limit: what follows must not be read
  FileDescriptor file(::open((dir / "partial").c_str(), O_RDONLY | O_CLOEXEC));
  auto pipe = Sha256Pipe::start();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(read_into_pipe(file.get(), **pipe, kOnDisk), kOnDisk);
  (*pipe)->feed(std::string_view(bytes).substr(kOnDisk));
  EXPECT_EQ((*pipe)->finish(), digest_on_this_thread(bytes));
}

TEST(Sha256Pipe, AbandonedWithBuffersQueuedEndsItsThread) {
  const std::string bytes = random_bytes(Sha256Pipe::kBufferCount * Sha256Pipe::kBufferSize);
  auto pipe = Sha256Pipe::start();
  ASSERT_TRUE(pipe);
  (*pipe)->feed(bytes);
  pipe->reset();  // must return, not wait for a finish that never comes
}

}  // namespace
}  // namespace bm
