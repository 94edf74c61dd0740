// Replacing the running executable on Linux: /proc/self/exe for the path, an exclusive hidden
// temporary file beside the file to replace, an in-kernel copy (read/write where the kernel cannot),
// the old permission bits, fsync, and rename(2) over the old name. Every failure after the
// temporary file exists deletes it again; temporaries that a killed earlier run left behind (older
// than this process) are removed before a new one is made.
#include "platform/self_replace.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "test_seams.hpp"
#include "utf8.hpp"

namespace bm {
namespace fs = std::filesystem;
namespace {

constexpr const char* kOwnExecutableLink = "/proc/self/exe";

std::unexpected<Error> system_failure() { return std::unexpected(errno_error(errno)); }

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

// The whole contents of `source` appended to `destination`, in the kernel where it can.
Result<void> copy_contents(const fs::path& source, int destination) {
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return system_failure();
  return copy_fd_contents(input.get(), destination);
}

// Fills the open temporary file and puts it in place of `target`.
Result<void> fill_and_rename(ExclusiveTemporary& temporary, const fs::path& replacement,
                             const fs::path& target, mode_t permission_bits) {
  FileDescriptor output = std::move(temporary.descriptor);
  if (auto copied = copy_contents(replacement, output.get()); !copied) return copied;
  if (::fchmod(output.get(), permission_bits) != 0) return system_failure();
  // Without the sync a power cut after the rename could leave an empty executable.
  if (::fsync(output.get()) != 0) return system_failure();
  if (auto closed = output.close(); !closed) return closed;
  kill_point("self-update");
  if (::rename(temporary.path.c_str(), target.c_str()) != 0) return system_failure();
  return {};
}

// Seconds since boot at which the system booted (btime of /proc/stat).
std::optional<long long> boot_time() {
  std::ifstream stat_file("/proc/stat");
  std::string key;
  long long value = 0;
  while (stat_file >> key) {
    if (key == "btime" && stat_file >> value) return value;
    stat_file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// When this process started, in seconds since the epoch (field 22 of /proc/self/stat, in clock
// ticks after boot); none when /proc cannot tell.
std::optional<long long> process_start_time() {
  std::ifstream stat_file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  auto booted = boot_time();
  if (name_end == std::string::npos || !booted) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return *booted + std::stoll(field) / ::sysconf(_SC_CLK_TCK);
  }
  return std::nullopt;
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum((unsigned char)c); });
}

}  // namespace

void remove_stale_temporaries(const fs::path& directory, const fs::path& file_name) {
  auto started = process_start_time();
  if (!started) return;
  const std::string prefix = temporary_file_name(file_name, "");
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat status {};
    const fs::path& path = it->path();
    if (!is_temporary_of(path.filename().native(), prefix)) continue;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A second of slack: the start time is known to the second only. Younger ones may belong to
    // another updater that is replacing the same file right now.
    if (status.st_mtime + 1 < *started) ::unlink(path.c_str());
  }
}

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
  remove_stale_temporaries(target->parent_path(), target->filename());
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
  std::string name = stem.empty() || !utf8::is_valid(stem) ? "" : "." + stem;
  name += ".__temp__";
  name += suffix;
  return name;
}

Result<ExclusiveTemporary> create_temporary_beside(const fs::path& directory, const fs::path& file_name,
                                                  const RandomSuffix& suffix) {
  return create_exclusive_file(directory, [&] { return temporary_file_name(file_name, suffix()); },
                               0600, kTemporaryNameAttempts);
}

}  // namespace bm
