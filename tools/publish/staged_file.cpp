// Atomic replacement of the files of a channel folder, so a server never serves half a package or
// a manifest that names a package not yet in place.
#include "staged_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::publish {
namespace {

Result<void> sync_directory(const std::filesystem::path& directory) {
  // The directory is opened only to fsync it, which makes a rename inside it persist.
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return fail_with(fmt::format("Failed to sync {}", directory.string()), errno_error(errno));
  }
  return {};
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& directory,
                                      std::string_view name) {
  // mkostemp replaces the six X characters in place, so pattern then holds the real temporary
  // path, hidden by its leading dot.
  std::string pattern = (directory / fmt::format(".{}.XXXXXX", name)).string();
  // mkostemp creates the name exclusively (O_EXCL), so no link planted there is followed.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail_with(fmt::format("Failed to create a temporary file in {}", directory.string()),
                     errno_error(errno));
  }
  return StagedFile(FileDescriptor(fd), pattern, directory / name);
}

StagedFile::~StagedFile() {
  // A moved-from object has an empty temporary_ because the move constructor exchanges it out, so
  // only the last owner unlinks.
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> StagedFile::write(std::string_view bytes) {
  // write may store fewer bytes than asked; the loop resumes where it stopped until every byte is
  // written.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with(fmt::format("Failed to write {}", temporary_.string()), errno_error(errno));
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

Result<void> StagedFile::commit() {
  std::string context = fmt::format("Failed to write {}", final_path_.string());
  // mkostemp creates the file readable by its owner only, hence 0644. The fsync puts the data on
  // disk before the name can appear.
  if (::fchmod(fd_.get(), 0644) != 0 || ::fsync(fd_.get()) != 0) {
    return fail_with(context, errno_error(errno));
  }
  if (auto closed = fd_.close(); !closed) return fail_with(context, std::move(closed.error()));
  if (::rename(temporary_.c_str(), final_path_.c_str()) != 0) {
    return fail_with(
        fmt::format("Failed to rename {} to {}", temporary_.string(), final_path_.string()),
        errno_error(errno));
  }
  // Marked as soon as the rename succeeds, since the temporary name is gone; a later directory
  // sync failure is still reported.
  committed_ = true;
  return sync_directory(final_path_.parent_path());
}

Result<void> replace_file(const std::filesystem::path& directory, std::string_view name,
                          std::string_view bytes) {
  auto staged = StagedFile::create(directory, name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto written = staged->write(bytes); !written) return written;
  return staged->commit();
}

}  // namespace bm::publish
