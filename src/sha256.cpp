// SHA-256 over OpenSSL EVP, on the calling thread or on a hashing thread fed through a ring of
// four 1 MiB buffers. The producer fills one buffer at a time and hands it over whole; the thread
// hashes the buffers in order and gives each back. Large buffers keep the hand-overs (one lock and
// one wake-up each) rare; four of them let a reader run a little ahead without memory growing.
#include "sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "fs_util.hpp"

namespace bm {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Below this size a hashing thread costs more than it saves.
constexpr std::uint64_t kSmallFileSize = 2 * Sha256Pipe::kBufferSize;

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0) return std::size_t(count);
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

Result<std::string> hash_on_this_thread(int fd) {
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  auto buffer = std::make_unique_for_overwrite<char[]>(Sha256Pipe::kBufferSize);
  for (;;) {
    auto count = read_some(fd, {buffer.get(), Sha256Pipe::kBufferSize});
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return hasher->finish_hex();
    hasher->update({buffer.get(), *count});
  }
}

Result<std::string> hash_on_pipe(int fd) {
  auto pipe = Sha256Pipe::start();
  if (!pipe) return std::unexpected(pipe.error());
  auto read = read_into_pipe(fd, **pipe);
  if (!read) return std::unexpected(read.error());
  return (*pipe)->finish();
}

// The digest of everything from `fd`'s current offset to its end. A read error is the system's.
Result<std::string> hash_descriptor(int fd) {
  struct stat info {};
  const bool large = ::fstat(fd, &info) == 0 && std::uint64_t(info.st_size) >= kSmallFileSize;
  if (!large) return hash_on_this_thread(fd);
  // Only a hint: the kernel reads further ahead; a refusal changes nothing.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_on_pipe(fd);
}

FileDescriptor open_for_reading(const std::filesystem::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

bool sha256_text_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower_ascii(expected[i]) != lower_ascii(actual[i])) return false;
  }
  return true;
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Result<Sha256> Sha256::create() {
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is not available from OpenSSL");
  }
  return Sha256(std::move(context));
}

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &digest_size);
  return to_hex(digest, digest_size);
}

Result<std::unique_ptr<Sha256Pipe>> Sha256Pipe::start() {
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  std::unique_ptr<Sha256Pipe> pipe(new Sha256Pipe(std::move(*hasher)));
  try {
    pipe->thread_ = std::thread([raw = pipe.get()] { raw->hash_queued_buffers(); });
  } catch (const std::system_error& error) {
    return fail("Failed to start the hashing thread: {}", error.code().message());
  }
  return pipe;
}

Sha256Pipe::Sha256Pipe(Sha256 hasher) : hasher_(std::move(hasher)) {
  for (auto& buffer : buffers_) buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
}

Sha256Pipe::~Sha256Pipe() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ending_ = Ending::Abandoned;
  }
  changed_.notify_all();
  thread_.join();
}

// Waits, when every buffer is queued, for the thread to give the oldest back.
char* Sha256Pipe::current_buffer() {
  if (!holds_buffer_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return handed_over_ - hashed_ < kBufferCount; });
    holds_buffer_ = true;
    filled_ = 0;
  }
  return buffers_[handed_over_ % kBufferCount].get();
}

void Sha256Pipe::hand_over_current_buffer() {
  {
    std::lock_guard lock(mutex_);
    sizes_[handed_over_ % kBufferCount] = filled_;
    ++handed_over_;
  }
  holds_buffer_ = false;
  changed_.notify_all();
}

std::span<char> Sha256Pipe::space() {
  char* buffer = current_buffer();
  return {buffer + filled_, kBufferSize - filled_};
}

void Sha256Pipe::commit(std::size_t size) {
  filled_ += size;
  if (filled_ == kBufferSize) hand_over_current_buffer();
}

void Sha256Pipe::feed(std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::span<char> free = space();
    std::size_t count = std::min(free.size(), bytes.size());
    std::memcpy(free.data(), bytes.data(), count);
    commit(count);
    bytes = bytes.subspan(count);
  }
}

std::string Sha256Pipe::finish() {
  if (holds_buffer_ && filled_ > 0) hand_over_current_buffer();
  {
    std::lock_guard lock(mutex_);
    ending_ = Ending::Finishing;
  }
  changed_.notify_all();
  thread_.join();
  return hasher_.finish_hex();
}

// The hashing thread: the buffers in the order they were handed over, until the producer finishes
// (the queue is drained first) or abandons the pipe (the queue is dropped).
void Sha256Pipe::hash_queued_buffers() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < handed_over_ || ending_ != Ending::Running; });
    if (ending_ == Ending::Abandoned || hashed_ == handed_over_) return;
    const std::size_t index = hashed_ % kBufferCount;
    lock.unlock();
    hasher_.update({buffers_[index].get(), sizes_[index]});
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

Result<std::uint64_t> read_into_pipe(int fd, Sha256Pipe& pipe, std::uint64_t limit) {
  std::uint64_t total = 0;
  while (total < limit) {
    std::span<char> space = pipe.space();
    std::size_t wanted = std::size_t(std::min<std::uint64_t>(space.size(), limit - total));
    auto count = read_some(fd, space.first(wanted));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    pipe.commit(*count);
    total += *count;
  }
  return total;
}

Result<void> verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
  FileDescriptor file = open_for_reading(path);
  if (!file.valid()) return fail_with("Failed to open file for verification", errno_error(errno));
  auto actual = hash_descriptor(file.get());
  if (!actual) return std::unexpected(std::move(actual.error()));
  return verify_file_sha256(FileDigest{path, std::move(*actual)}, expected);
}

Result<void> verify_file_sha256(const FileDigest& digest, std::string_view expected) {
  if (sha256_text_matches(expected, digest.sha256)) return {};
  return fail("SHA-256 mismatch: expected {}, got {}", expected, digest.sha256);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  FileDescriptor file = open_for_reading(path);
  if (!file.valid()) {
    return fail_with(fmt::format("Failed to open file for hashing: {}", path.string()),
                     errno_error(errno));
  }
  auto digest = hash_descriptor(file.get());
  if (!digest) {
    return fail_with(fmt::format("Failed to read file for hashing: {}", path.string()), digest.error());
  }
  return digest;
}

}  // namespace bm
