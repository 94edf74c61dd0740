// A .tar.zst package read as one stream of tar entries: the zstd stream (zstd_stream.hpp) feeds
// libarchive's tar reader through a read callback, and the reader hands back headers and data
// blocks that point into the stream's buffers. Extraction and the delta apply both read packages
// through it; neither ever lets the tar library write anything.
//
//   auto stream = TarStream::open(package);
//   for (auto entry = stream->next_entry(); entry && *entry; entry = stream->next_entry()) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "error.hpp"

struct archive;
struct archive_entry;

namespace bm {

class ZstdSource;

// The tar reader's own words for its last error ("unknown tar reader error" without any).
Error tar_reader_error(archive* reader);

class TarStream {
 public:
  // "Failed to open archive: {path}" with the system's error, or "Failed to read archive entry"
  // when the reader cannot start.
  [[nodiscard]] static Result<TarStream> open(const std::filesystem::path& archive_path);
  TarStream(TarStream&&) noexcept;
  TarStream& operator=(TarStream&&) noexcept;
  ~TarStream();

  // The next entry's header, valid until the next call; nullptr at the end of the archive.
  // A damaged header or stream: "Failed to read archive entry" with the reader's words.
  [[nodiscard]] Result<archive_entry*> next_entry();

  struct Block {
    std::span<const char> bytes;
    std::int64_t offset = 0;  // where the bytes go in the entry's file (a sparse entry skips)
  };
  // The next data block of the current entry; none at its end.
  [[nodiscard]] Result<std::optional<Block>> next_block();

  archive* reader() const;

 private:
  struct Parts;
  explicit TarStream(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace bm
