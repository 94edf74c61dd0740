// Scanning a folder and writing entries as one deterministic .tar.zst (see tree_archive.hpp). A
// file read from disk whose size changed since the scan is refused rather than packed with a
// header that does not match its data.
#include "tree_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "fs_util.hpp"
#include "sha256.hpp"
#include "staged_file.hpp"
#include "utf8.hpp"

namespace bm::publish {
namespace {

namespace fs = std::filesystem;

// Folder files are copied into the archive 1 MiB per read.
constexpr std::size_t kReadChunk = 1 << 20;

// These deleters let unique_ptr free libarchive objects on every return path, including failures
// midway through writing.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// What the archive's write callback feeds: the staged file and its running digest and size.
struct ArchiveSink {
  // Not owned: it points at the StagedFile in write_archive, which outlives the archive writer.
  StagedFile* file = nullptr;
  Sha256 digest;
  std::uint64_t size = 0;
  // Holds the first write failure, so the reported error names the staged file instead of
  // libarchive's own text.
  std::optional<Error> error;
};

la_ssize_t write_archive_bytes(archive*, void* context, const void* buffer, size_t length) {
  auto* sink = static_cast<ArchiveSink*>(context);
  std::string_view bytes(static_cast<const char*>(buffer), length);
  // Each block libarchive hands over is already compressed. It goes to the staged file first, then
  // into the digest and size, so those describe the package as written.
  if (auto written = sink->file->write(bytes); !written) {
    sink->error = written.error();
    // Returning -1 makes libarchive fail the write in progress; archive_failure then reports the
    // saved error.
    return -1;
  }
  sink->digest.update(bytes);
  sink->size += length;
  return la_ssize_t(length);
}

Error archive_failure(archive* a, const ArchiveSink& sink) {
  if (sink.error) return *sink.error;
  const char* text = archive_error_string(a);
  // libarchive may have no message; the fixed text keeps the error non-empty.
  return Error(text != nullptr ? text : "unknown libarchive error");
}

Result<TreeEntry> scan_entry(const fs::path& root, const fs::path& path) {
  TreeEntry entry;
  // The path is relative to root with '/' separators: root /g and /g/data/a.pak give "data/a.pak".
  entry.path = path.lexically_relative(root).generic_string();
  // lstat describes a link itself, not its target, so links are packed as links.
  if (::lstat(path.c_str(), &entry.info) != 0) {
    return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
  }
  if (S_ISLNK(entry.info.st_mode)) {
    std::error_code error;
    entry.link_target = fs::read_symlink(path, error).string();
    if (error)
      return fail_with(fmt::format("Failed to read link {}", path.string()), error_from(error));
  } else if (!S_ISREG(entry.info.st_mode) && !S_ISDIR(entry.info.st_mode)) {
    return fail(
        "{} is not a regular file, directory or symbolic link; a package holds no other kind",
        path.string());
  }
  return entry;
}

// Names go into the archive as UTF-8 (the updater reads nothing else). libarchive converts them
// through the locale's character set, so bm-publish runs with a UTF-8 character type.
Result<std::unique_ptr<archive_entry, EntryDeleter>> tar_header(const TreeEntry& entry) {
  std::unique_ptr<archive_entry, EntryDeleter> header(archive_entry_new());
  if (!utf8::is_valid(entry.path) || !utf8::is_valid(entry.link_target)) {
    return fail("The name {} or its link target is not valid UTF-8", entry.path);
  }
  // A return of 0 means the name cannot be represented; that is reported rather than writing a
  // different name.
  if (archive_entry_update_pathname_utf8(header.get(), entry.path.c_str()) == 0) {
    return fail("The name {} cannot be written in this locale's character set", entry.path);
  }
  // Owner and group 0 and a whole-second mtime keep headers independent of who ran the tool and of
  // sub-second timestamps, so the same folder and time give the same bytes.
  archive_entry_set_uid(header.get(), 0);
  archive_entry_set_gid(header.get(), 0);
  archive_entry_set_mtime(header.get(), entry.info.st_mtime, 0);
  archive_entry_set_perm(header.get(), entry.info.st_mode & 07777);
  if (S_ISDIR(entry.info.st_mode)) {
    archive_entry_set_filetype(header.get(), AE_IFDIR);
  } else if (S_ISLNK(entry.info.st_mode)) {
    archive_entry_set_filetype(header.get(), AE_IFLNK);
    if (archive_entry_update_symlink_utf8(header.get(), entry.link_target.c_str()) == 0) {
      return fail("The link target {} of {} cannot be written in this locale's character set",
                  entry.link_target, entry.path);
    }
  } else {
    archive_entry_set_filetype(header.get(), AE_IFREG);
    // The header promises the scanned size; write_file_content must then supply exactly that many
    // bytes.
    archive_entry_set_size(header.get(), entry.info.st_size);
  }
  return header;
}

struct WriteState {
  archive* writer;
  ArchiveSink& sink;
  const PackProgress& progress;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

Result<void> write_data(WriteState& state, std::string_view bytes) {
  // A short count is treated as failure, so an entry never gets fewer bytes than its header
  // promises without an error.
  if (archive_write_data(state.writer, bytes.data(), bytes.size()) != la_ssize_t(bytes.size())) {
    return std::unexpected(archive_failure(state.writer, state.sink));
  }
  state.done += bytes.size();
  // done and total count uncompressed content bytes, so progress reaches total whatever the
  // compression ratio.
  if (state.progress) state.progress(state.done, state.total);
  return {};
}

Result<void> write_file_content(WriteState& state, const fs::path& path, const TreeEntry& entry) {
  // O_NOFOLLOW refuses the open if the last part of the path is a link.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
  std::vector<char> buffer(kReadChunk);
  std::uint64_t remaining = std::uint64_t(entry.info.st_size);
  while (remaining > 0) {
    // It never asks for more than remaining, so at most st_size bytes are read. A 2.5 MiB file
    // takes reads of 1, 1 and 0.5 MiB when each call fills its request.
    ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), remaining));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
    // End of file before st_size bytes means the file shrank after the scan, and packing stops.
    if (n == 0) return fail("{} changed while it was being packed", path.string());
    if (auto written = write_data(state, {buffer.data(), std::size_t(n)}); !written) return written;
    remaining -= std::uint64_t(n);
  }
  return {};
}

Result<void> write_entry(WriteState& state, const fs::path& root, const TreeEntry& entry) {
  auto header = tar_header(entry);
  if (!header) return std::unexpected(std::move(header.error()));
  if (archive_write_header(state.writer, header->get()) != ARCHIVE_OK) {
    return fail_with(fmt::format("Failed to add {} to the package", entry.path),
                     archive_failure(state.writer, state.sink));
  }
  // Directories and links have a header only.
  if (!S_ISREG(entry.info.st_mode)) return {};
  if (entry.generated) return write_data(state, *entry.generated);
  // When content_path is set, the bytes come from that file instead of root / path.
  return write_file_content(state, entry.content_path.value_or(root / entry.path), entry);
}

Result<void> set_filter_option(archive* writer, const char* option, const std::string& value) {
  if (archive_write_set_filter_option(writer, "zstd", option, value.c_str()) != ARCHIVE_OK) {
    return fail("zstd option {}={} refused: {}", option, value, archive_error_string(writer));
  }
  return {};
}

Result<std::unique_ptr<archive, ArchiveDeleter>> open_writer(ArchiveSink& sink, int level) {
  std::unique_ptr<archive, ArchiveDeleter> writer(archive_write_new());
  // hardware_concurrency may return 0; at least one thread is requested.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_zstd(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(writer.get(), sink));
  }
  if (auto set = set_filter_option(writer.get(), "compression-level", std::to_string(level));
      !set) {
    return std::unexpected(set.error());
  }
  if (auto set = set_filter_option(writer.get(), "threads", std::to_string(threads)); !set) {
    return std::unexpected(set.error());
  }
  // Without this the last block is padded with zeros after the zstd frame, which zstd refuses.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // The sink is passed as client data and comes back as context on each write. No open or close
  // callback is given, because the StagedFile is already open.
  if (archive_write_open2(writer.get(), &sink, nullptr, write_archive_bytes, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return std::unexpected(archive_failure(writer.get(), sink));
  }
  return writer;
}

Result<void> write_entries(ArchiveSink& sink, int level, const fs::path& root,
                           const std::vector<TreeEntry>& entries, const PackProgress& progress) {
  auto writer = open_writer(sink, level);
  if (!writer) return std::unexpected(writer.error());
  WriteState state{writer->get(), sink, progress};
  // The total is summed before writing, so every progress call has the same denominator.
  for (const TreeEntry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) state.total += std::uint64_t(entry.info.st_size);
  }
  for (const TreeEntry& entry : entries) {
    if (auto written = write_entry(state, root, entry); !written) return written;
  }
  // Closing flushes the last compressed data through the sink. If that fails the package is
  // incomplete, so it is an error like any other.
  if (archive_write_close(writer->get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(writer->get(), sink));
  return {};
}

}  // namespace

Result<std::vector<TreeEntry>> scan_tree(const fs::path& root) {
  std::vector<TreeEntry> entries;
  std::error_code error;
  // error is checked after construction and after each increment. By default the iterator does not
  // descend into linked directories. Entries come back unsorted.
  fs::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end; it.increment(error)) {
    auto entry = scan_entry(root, it->path());
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (error) return fail_with(fmt::format("Failed to read {}", root.string()), error_from(error));
  return entries;
}

TreeEntry generated_entry(std::string path, std::string content, std::int64_t mtime) {
  TreeEntry entry;
  entry.path = std::move(path);
  // A regular file with mode 0644, size equal to the content length and the given mtime, so
  // tar_header and the file list treat it like a scanned file.
  entry.info.st_mode = S_IFREG | 0644;
  entry.info.st_size = off_t(content.size());
  entry.info.st_mtime = mtime;
  entry.generated = std::move(content);
  return entry;
}

Result<WrittenFile> write_archive(const fs::path& directory, const std::string& name, int level,
                                  const fs::path& root, const std::vector<TreeEntry>& entries,
                                  const PackProgress& progress) {
  auto staged = StagedFile::create(directory, name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(std::move(digest.error()));
  // sink lives in this frame for the whole write, which both the raw file pointer and the
  // archive's client data rely on.
  ArchiveSink sink{.file = &*staged, .digest = std::move(*digest), .size = 0, .error = std::nullopt};
  if (auto written = write_entries(sink, level, root, entries, progress); !written) {
    return fail_with(fmt::format("Failed to write package {}", staged->final_path().string()),
                     written.error());
  }
  // The digest is finished before commit. If commit fails, the dropped StagedFile removes its
  // temporary file.
  std::string sha256 = sink.digest.finish_hex();
  if (auto committed = staged->commit(); !committed) return std::unexpected(committed.error());
  // The returned path is the final name, not the temporary one.
  return WrittenFile{staged->final_path(), sink.size, std::move(sha256)};
}

}  // namespace bm::publish
