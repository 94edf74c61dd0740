// The tar entry stream over a zstd stream. The reader is freed before the source it reads from.
#include "tar_stream.hpp"

#include <fcntl.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "fs_util.hpp"
#include "utf8.hpp"
#include "zstd_stream.hpp"

namespace bm {
namespace fs = std::filesystem;
namespace {

// libarchive calls this each time it needs more input, with the ZstdSource that open passed as
// callback data. When the source fails, its message becomes the reader's error, so
// tar_reader_error later reports the decompression fault rather than a generic one, and
// ARCHIVE_FATAL stops the read.
la_ssize_t read_callback(archive* reader, void* source, const void** buffer) {
  auto block = static_cast<ZstdSource*>(source)->next_block();
  if (!block) {
    // The message goes through "%s" so that any percent sign in it is printed as text and not read
    // as a format directive.
    archive_set_error(reader, EIO, "%s", block.error().message().c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = block->data();
  return la_ssize_t(block->size());
}

// Lets unique_ptr release the reader with archive_read_free instead of delete.
struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

Result<std::unique_ptr<ZstdSource>> open_source(const fs::path& archive_path) {
  // O_CLOEXEC keeps the archive's descriptor from leaking into any child process started later.
  FileDescriptor file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // The path may not be valid UTF-8, so each bad sequence becomes one replacement character
    // before it goes into the message.
    std::string name = utf8::replace_invalid(archive_path.native(),
                                             utf8::Replacement::ReplacementCharacterPerSequence);
    return fail_with(fmt::format("Failed to open archive: {}", name), errno_error(errno));
  }
  return ZstdSource::open(std::move(file));
}

}  // namespace

struct TarStream::Parts {
  std::unique_ptr<ZstdSource> source;                // declared first: destroyed last
  std::unique_ptr<archive, ArchiveFree> reader;
};

Error tar_reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return Error(text != nullptr ? text : "unknown tar reader error");
}

Result<TarStream> TarStream::open(const fs::path& archive_path) {
  auto source = open_source(archive_path);
  if (!source) return std::unexpected(std::move(source.error()));
  // Parts lives on the heap so the source keeps one address when a TarStream is moved; the reader
  // holds that raw address as its callback data.
  auto parts = std::make_unique<Parts>(Parts{std::move(*source), nullptr});
  parts->reader.reset(archive_read_new());
  if (!parts->reader) return fail_with("Failed to read archive entry", Error("Cannot allocate memory"));
  archive_read_support_format_tar(parts->reader.get());
  // No open or close callback is given, because Parts alone owns the source and ends its life.
  if (archive_read_open(parts->reader.get(), parts->source.get(), nullptr, read_callback, nullptr) !=
      ARCHIVE_OK) {
    return fail_with("Failed to read archive entry", tar_reader_error(parts->reader.get()));
  }
  return TarStream(std::move(parts));
}

TarStream::TarStream(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TarStream::TarStream(TarStream&&) noexcept = default;
TarStream& TarStream::operator=(TarStream&&) noexcept = default;
TarStream::~TarStream() = default;

archive* TarStream::reader() const { return parts_->reader.get(); }

Result<archive_entry*> TarStream::next_entry() {
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(reader(), &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  // ARCHIVE_WARN is let through and the entry is returned; only worse statuses, such as FAILED and
  // FATAL, become errors.
  if (status < ARCHIVE_WARN) return fail_with("Failed to read archive entry", tar_reader_error(reader()));
  return entry;
}

Result<std::optional<TarStream::Block>> TarStream::next_block() {
  const void* bytes = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  int status = archive_read_data_block(reader(), &bytes, &size, &offset);
  // An empty optional marks the end of the current entry's data, not of the archive.
  if (status == ARCHIVE_EOF) return std::optional<Block>{};
  if (status < ARCHIVE_WARN) return std::unexpected(tar_reader_error(reader()));
  return std::optional<Block>{Block{{static_cast<const char*>(bytes), size}, offset}};
}

}  // namespace bm
