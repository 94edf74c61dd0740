// A file that appears in a served folder whole or not at all: written under a fresh hidden name
// (created exclusively, never through a link), synced, made world-readable for the web server and
// renamed over the final name; the folder is synced after the rename. Dropped uncommitted, the
// temporary file is removed.
//
//   auto staged = StagedFile::create(channel_dir, "manifest.json");
//   staged->write(text); staged->commit();
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "fs_util.hpp"

namespace bm::publish {

class StagedFile {
 public:
  [[nodiscard]] static Result<StagedFile> create(const std::filesystem::path& directory,
                                                 std::string_view name);
  StagedFile(StagedFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        temporary_(std::exchange(other.temporary_, {})),
        final_path_(std::move(other.final_path_)),
        committed_(other.committed_) {}
  StagedFile& operator=(StagedFile&&) noexcept = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& final_path() const { return final_path_; }
  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> commit();

 private:
  StagedFile(FileDescriptor fd, std::filesystem::path temporary, std::filesystem::path final_path)
      : fd_(std::move(fd)), temporary_(std::move(temporary)), final_path_(std::move(final_path)) {}

  FileDescriptor fd_;
  std::filesystem::path temporary_;
  std::filesystem::path final_path_;
  bool committed_ = false;
};

// Writes `bytes` as `directory`/`name` through a StagedFile.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& directory,
                                        std::string_view name, std::string_view bytes);

}  // namespace bm::publish
