// SHA-256 digests (OpenSSL EVP) of byte streams and files, as 64 lowercase hexadecimal digits.
// `Sha256` hashes on the calling thread. `Sha256Pipe` hashes on a thread of its own, fed through a
// small fixed ring of buffers, so that whoever produces the bytes (a file reader, a download) keeps
// its pace on one core while the other core hashes; memory stays the ring's, whatever the size.
// A file is hashed by reading it into the pipe's buffers, so reading and hashing overlap.
//
//   auto pipe = Sha256Pipe::start();
//   if (!pipe) return std::unexpected(pipe.error());
//   (*pipe)->feed(chunk);                      // copies; blocks only while every buffer is queued
//   auto digest = (*pipe)->finish();           // "e3b0c442..."
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"

struct evp_md_ctx_st;

namespace bm {

// The digest of a file's bytes as they were written or read, so that a later check can compare it
// without reading the file again.
struct FileDigest {
  std::filesystem::path path;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// Whether a digest text (as the manifest gives it, not trimmed) names `actual`: same length and
// the same characters, ignoring ASCII letter case.
bool sha256_text_matches(std::string_view expected, std::string_view actual);

// One SHA-256 computation on the calling thread.
class Sha256 {
 public:
  [[nodiscard]] static Result<Sha256> create();
  void update(std::span<const char> bytes);
  // The lowercase digest of everything fed; the computation cannot be fed again afterwards.
  std::string finish_hex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, ContextDeleter> context)
      : context_(std::move(context)) {}
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// A SHA-256 computation on its own thread. Not movable (the thread refers to it); held by pointer.
// Destroying an unfinished pipe abandons it: queued bytes are dropped and the thread ends.
class Sha256Pipe {
 public:
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  static constexpr std::size_t kBufferCount = 4;

  [[nodiscard]] static Result<std::unique_ptr<Sha256Pipe>> start();
  ~Sha256Pipe();
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;

  // Copies `bytes` into the buffers, handing each full buffer to the hashing thread.
  void feed(std::span<const char> bytes);
  // The free part of the current buffer, to be filled in place and then `commit`ted.
  std::span<char> space();
  void commit(std::size_t size);
  // Waits for every byte fed to be hashed; the lowercase digest.
  std::string finish();

 private:
  explicit Sha256Pipe(Sha256 hasher);
  char* current_buffer();
  void hand_over_current_buffer();
  void hash_queued_buffers();

  Sha256 hasher_;
  std::unique_ptr<char[]> buffers_[kBufferCount];
  std::size_t sizes_[kBufferCount] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t handed_over_ = 0;  // buffers given to the thread so far (guarded by mutex_)
  std::uint64_t hashed_ = 0;       // buffers the thread has finished with (guarded by mutex_)
  enum class Ending { Running, Finishing, Abandoned } ending_ = Ending::Running;  // guarded
  bool holds_buffer_ = false;  // the producer owns buffer handed_over_ % kBufferCount
  std::size_t filled_ = 0;     // bytes in the producer's current buffer
  std::thread thread_;
};

// Feeds the bytes of `fd` from its current offset into `pipe`, to the end of the file or, when
// given, until `limit` bytes were read. The error is the system's.
[[nodiscard]] Result<std::uint64_t> read_into_pipe(int fd, Sha256Pipe& pipe,
                                                   std::uint64_t limit = UINT64_MAX);

// The file's digest. Open failure: "Failed to open file for verification" with the system's error;
// a read error is returned unwrapped. A mismatch: "SHA-256 mismatch: expected {}, got {}".
[[nodiscard]] Result<void> verify_file_sha256(const std::filesystem::path& path,
                                              std::string_view expected);
// The same check against a digest computed while the file was written, without reading it again.
[[nodiscard]] Result<void> verify_file_sha256(const FileDigest& digest, std::string_view expected);

// The lowercase digest of the file. Errors: "Failed to open file for hashing: {path}" or
// "Failed to read file for hashing: {path}", each with the system's error.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace bm
