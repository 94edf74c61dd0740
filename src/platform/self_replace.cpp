// Replacing the running executable on Linux: /proc/self/exe for the path, an exclusive hidden
// temporary file beside the file to replace, an in-kernel copy (read/write where the kernel cannot),
// the old permission bits, fsync, and rename(2) over the old name. Every failure after the
// temporary file exists deletes it again.
#include "platform/self_replace.hpp"

#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bm {
namespace fs = std::filesystem;
namespace {

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  // The result of close(2), so a delayed write error is not lost.
  int close() {
    int result = descriptor_ >= 0 ? ::close(descriptor_) : 0;
    descriptor_ = -1;
    return result;
  }

 private:
  int descriptor_;
};

constexpr const char* kOwnExecutableLink = "/proc/self/exe";

std::unexpected<Error> system_failure() { return std::unexpected(errno_error(errno)); }

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                           : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < kSmallest[length] || code_point > 0x10FFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

Result<fs::path> read_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return system_failure();
    if (std::size_t(length) < target.size()) {
      target.resize(std::size_t(length));
      return fs::path(target);
    }
    target.resize(target.size() * 2);  // possibly truncated: try again with more room
  }
}

// The file that a replacement of `executable` writes: a link's target (read once), else itself.
Result<fs::path> file_to_replace(const fs::path& executable) {
  struct stat status {};
  if (::lstat(executable.c_str(), &status) != 0) return system_failure();
  if (!S_ISLNK(status.st_mode)) return executable;
  auto target = read_link(executable);
  if (!target) return target;
  return target->is_absolute() ? *target : executable.parent_path() / *target;
}

Result<void> copy_with_read_write(int source, int destination) {
  char buffer[65536];
  for (;;) {
    ssize_t length = ::read(source, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return system_failure();
    if (length == 0) return {};
    for (ssize_t written = 0; written < length;) {
      ssize_t step = ::write(destination, buffer + written, std::size_t(length - written));
      if (step < 0 && errno == EINTR) continue;
      if (step < 0) return system_failure();
      written += step;
    }
  }
}

// The whole contents of `source` appended to `destination`, in the kernel where it can.
Result<void> copy_contents(const fs::path& source, int destination) {
  Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return system_failure();
  for (;;) {
    ssize_t copied = ::copy_file_range(input.get(), nullptr, destination, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel or the file system cannot copy: do it by hand
    // from where the file offsets stand.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return copy_with_read_write(input.get(), destination);
    }
    return system_failure();
  }
}

// Fills the open temporary file and puts it in place of `target`.
Result<void> fill_and_rename(TemporaryFile& temporary, const fs::path& replacement,
                             const fs::path& target, mode_t permission_bits) {
  Descriptor output(temporary.descriptor);
  temporary.descriptor = -1;
  if (auto copied = copy_contents(replacement, output.get()); !copied) return copied;
  if (::fchmod(output.get(), permission_bits) != 0) return system_failure();
  // Without the sync a power cut after the rename could leave an empty executable.
  if (::fsync(output.get()) != 0) return system_failure();
  if (output.close() != 0) return system_failure();
  if (::rename(temporary.path.c_str(), target.c_str()) != 0) return system_failure();
  return {};
}

}  // namespace

Result<fs::path> current_executable_path() {
  auto path = read_link(kOwnExecutableLink);
  if (!path) return path;
  // Once the file the program was started from is unlinked (an extraction that brought a new
  // bm-updater to the same place, say), the kernel reports "<path> (deleted)". The program's path
  // is still <path>; a name that merely ends that way has a link count above zero.
  constexpr std::string_view kDeletedMarker = " (deleted)";
  const std::string& text = path->native();
  struct stat running {};
  if (text.ends_with(kDeletedMarker) && ::stat(kOwnExecutableLink, &running) == 0 &&
      running.st_nlink == 0) {
    return fs::path(text.substr(0, text.size() - kDeletedMarker.size()));
  }
  return path;
}

Result<void> replace_running_executable(const fs::path& replacement) {
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  return replace_executable_file(*executable, replacement);
}

Result<void> replace_executable_file(const fs::path& executable, const fs::path& replacement) {
  auto target = file_to_replace(executable);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat status {};
  if (::stat(target->c_str(), &status) != 0) return system_failure();
  const mode_t permission_bits = status.st_mode & 07777;
  if (!target->has_filename() || !target->has_parent_path()) {
    return fail("executable has no known parent folder");
  }
  auto temporary = create_temporary_beside(target->parent_path(), target->filename(),
                                           random_alphanumeric_suffix);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto replaced = fill_and_rename(*temporary, replacement, *target, permission_bits);
  if (!replaced) ::unlink(temporary->path.c_str());
  return replaced;
}

std::string random_alphanumeric_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(6, '\0');
  for (char& character : suffix) character = kAlphabet[pick(generator)];
  return suffix;
}

std::string temporary_file_name(const fs::path& file_name, std::string_view suffix) {
  const std::string stem = file_name.filename().stem().native();
  std::string name = stem.empty() || !is_valid_utf8(stem) ? "" : "." + stem;
  name += ".__temp__";
  name += suffix;
  return name;
}

Result<TemporaryFile> create_temporary_beside(const fs::path& directory, const fs::path& file_name,
                                              const RandomSuffix& suffix) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path path = directory / temporary_file_name(file_name, suffix());
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) return TemporaryFile{std::move(path), descriptor};
    if (errno != EEXIST && errno != EINTR) return system_failure();
  }
  return fail("too many temporary files exist");
}

}  // namespace bm
