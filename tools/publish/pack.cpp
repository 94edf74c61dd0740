// The package writer and the channel manifest. The tar stream is written by libarchive (POSIX pax
// format, only ustar headers unless a name needs more) through its zstd filter at the chosen level
// with one worker per core; the compressed bytes pass through one callback that writes them to the
// staged file and hashes them, so the package is read from the game folder once and never re-read.
// Entries are sorted by name and carry owner 0/0, their permission bits and whole-second mtimes:
// the same folder and time give the same package.
#include "pack.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_strict.hpp"
#include "manifest.hpp"
#include "staged_file.hpp"
#include "state/layout.hpp"
#include "utf8.hpp"

namespace bm::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 1 << 20;

struct TreeEntry {
  std::string path;  // relative to the game folder, '/'-separated
  struct stat info {};
  std::string link_target;
  std::optional<std::string> generated;  // content made here instead of read from the folder
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// What the archive's write callback feeds: the staged package and its running digest and size.
struct PackageSink {
  StagedFile* file = nullptr;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest{EVP_MD_CTX_new()};
  std::uint64_t size = 0;
  std::optional<Error> error;
};

la_ssize_t write_package_bytes(archive*, void* context, const void* buffer, size_t length) {
  auto* sink = static_cast<PackageSink*>(context);
  std::string_view bytes(static_cast<const char*>(buffer), length);
  if (auto written = sink->file->write(bytes); !written) {
    sink->error = written.error();
    return -1;
  }
  EVP_DigestUpdate(sink->digest.get(), bytes.data(), bytes.size());
  sink->size += length;
  return la_ssize_t(length);
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

Error archive_failure(archive* a, const PackageSink& sink) {
  if (sink.error) return *sink.error;
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unknown libarchive error");
}

Result<TreeEntry> scan_entry(const fs::path& root, const fs::path& path) {
  TreeEntry entry;
  entry.path = path.lexically_relative(root).generic_string();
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

Result<std::vector<TreeEntry>> scan_tree(const fs::path& root) {
  std::vector<TreeEntry> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end; it.increment(error)) {
    auto entry = scan_entry(root, it->path());
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (error) return fail_with(fmt::format("Failed to read {}", root.string()), error_from(error));
  return entries;
}

// The version's own manifest, as the installed copy will read: what the updater learns the
// installed version, build and tool type from.
std::string inner_manifest(const PackOptions& options, const std::string& url) {
  FileInfo package;
  package.platform = kPlatformKey;
  package.url = url;
  Manifest manifest;
  manifest.version = options.version;
  manifest.channel = options.channel;
  manifest.build_number = options.build_number;
  manifest.published_at = rfc3339_utc(options.published_seconds);
  manifest.files = {package};
  return serialize_manifest(manifest);
}

void add_inner_manifest(std::vector<TreeEntry>& entries, const PackOptions& options,
                        const std::string& url) {
  std::erase_if(entries, [](const TreeEntry& e) { return e.path == kManifestName; });
  TreeEntry manifest;
  manifest.path = kManifestName;
  manifest.generated = inner_manifest(options, url);
  manifest.info.st_mode = S_IFREG | 0644;
  manifest.info.st_size = off_t(manifest.generated->size());
  manifest.info.st_mtime = options.published_seconds;
  entries.push_back(std::move(manifest));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Names go into the package as UTF-8 (the updater reads nothing else). libarchive converts them
// through the locale's character set, so bm-publish runs with a UTF-8 character type.
Result<std::unique_ptr<archive_entry, EntryDeleter>> tar_header(const TreeEntry& entry) {
  std::unique_ptr<archive_entry, EntryDeleter> header(archive_entry_new());
  if (!utf8::is_valid(entry.path) || !utf8::is_valid(entry.link_target)) {
    return fail("The name {} or its link target is not valid UTF-8", entry.path);
  }
  if (archive_entry_update_pathname_utf8(header.get(), entry.path.c_str()) == 0) {
    return fail("The name {} cannot be written in this locale's character set", entry.path);
  }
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
    archive_entry_set_size(header.get(), entry.info.st_size);
  }
  return header;
}

struct PackState {
  archive* writer;
  PackageSink& sink;
  const PackProgress& progress;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

Result<void> write_data(PackState& state, std::string_view bytes) {
  if (archive_write_data(state.writer, bytes.data(), bytes.size()) != la_ssize_t(bytes.size())) {
    return std::unexpected(archive_failure(state.writer, state.sink));
  }
  state.done += bytes.size();
  if (state.progress) state.progress(state.done, state.total);
  return {};
}

// Copies a regular file's content; a file whose size changed since the scan is refused rather than
// packed with a header that does not match its data.
Result<void> write_file_content(PackState& state, const fs::path& path, const TreeEntry& entry) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
  std::vector<char> buffer(kReadChunk);
  std::uint64_t remaining = std::uint64_t(entry.info.st_size);
  while (remaining > 0) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), remaining));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
    if (n == 0) return fail("{} changed while it was being packed", path.string());
    if (auto written = write_data(state, {buffer.data(), std::size_t(n)}); !written) return written;
    remaining -= std::uint64_t(n);
  }
  return {};
}

Result<void> write_entry(PackState& state, const fs::path& root, const TreeEntry& entry) {
  auto header = tar_header(entry);
  if (!header) return std::unexpected(std::move(header.error()));
  if (archive_write_header(state.writer, header->get()) != ARCHIVE_OK) {
    return fail_with(fmt::format("Failed to add {} to the package", entry.path),
                     archive_failure(state.writer, state.sink));
  }
  if (!S_ISREG(entry.info.st_mode)) return {};
  if (entry.generated) return write_data(state, *entry.generated);
  return write_file_content(state, root / entry.path, entry);
}

Result<void> set_filter_option(archive* writer, const char* option, const std::string& value) {
  if (archive_write_set_filter_option(writer, "zstd", option, value.c_str()) != ARCHIVE_OK) {
    return fail("zstd option {}={} refused: {}", option, value, archive_error_string(writer));
  }
  return {};
}

Result<std::unique_ptr<archive, ArchiveDeleter>> open_writer(PackageSink& sink, int level) {
  std::unique_ptr<archive, ArchiveDeleter> writer(archive_write_new());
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
  if (archive_write_open2(writer.get(), &sink, nullptr, write_package_bytes, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return std::unexpected(archive_failure(writer.get(), sink));
  }
  return writer;
}

Result<void> write_package(PackageSink& sink, int level, const fs::path& root,
                           const std::vector<TreeEntry>& entries, const PackProgress& progress) {
  auto writer = open_writer(sink, level);
  if (!writer) return std::unexpected(writer.error());
  PackState state{writer->get(), sink, progress};
  for (const TreeEntry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) state.total += std::uint64_t(entry.info.st_size);
  }
  for (const TreeEntry& entry : entries) {
    if (auto written = write_entry(state, root, entry); !written) return written;
  }
  if (archive_write_close(writer->get()) != ARCHIVE_OK)
    return std::unexpected(archive_failure(writer->get(), sink));
  return {};
}

std::uint64_t unpacked_size(const std::vector<TreeEntry>& entries) {
  std::uint64_t total = 0;
  for (const TreeEntry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) total += std::uint64_t(entry.info.st_size);
  }
  return total;
}

Result<PackResult> make_package(const PackOptions& options, const PackProgress& progress) {
  std::string name = package_name(options.version);
  auto entries = scan_tree(options.input);
  if (!entries) return std::unexpected(std::move(entries.error()));
  add_inner_manifest(*entries, options, name);
  auto staged = StagedFile::create(options.channel_dir, name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  PackageSink sink;
  sink.file = &*staged;
  EVP_DigestInit_ex(sink.digest.get(), EVP_sha256(), nullptr);
  if (auto written = write_package(sink, options.level, options.input, *entries, progress);
      !written) {
    return fail_with(fmt::format("Failed to write package {}", staged->final_path().string()),
                     written.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sink.digest.get(), digest, &length);
  if (auto committed = staged->commit(); !committed) return std::unexpected(committed.error());
  PackResult result;
  result.package = staged->final_path();
  result.size_bytes = sink.size;
  result.unpacked_size_bytes = unpacked_size(*entries);
  result.sha256 = hex({digest, length});
  return result;
}

struct AssetFacts {
  std::string name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// Copies the bundle into the channel folder under its own file name, hashing it on the way; a
// bundle of any size passes through one fixed buffer.
Result<AssetFacts> copy_asset(const fs::path& source, const fs::path& channel_dir) {
  AssetFacts facts;
  facts.name = source.filename().string();
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid())
    return fail_with(fmt::format("Failed to read asset bundle {}", source.string()),
                     errno_error(errno));
  auto staged = StagedFile::create(channel_dir, facts.name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with(fmt::format("Failed to read asset bundle {}", source.string()),
                       errno_error(errno));
    if (n == 0) break;
    if (auto written = staged->write({buffer.data(), std::size_t(n)}); !written)
      return std::unexpected(written.error());
    EVP_DigestUpdate(digest.get(), buffer.data(), std::size_t(n));
    facts.size_bytes += std::uint64_t(n);
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  facts.sha256 = hex({bytes, length});
  if (auto committed = staged->commit(); !committed) return std::unexpected(committed.error());
  return facts;
}

Result<std::string> channel_manifest(const PackOptions& options, const PackResult& package,
                                     const std::optional<AssetFacts>& asset) {
  json::OrderedJson file = {{"platform", kPlatformKey},
                            {"available", true},
                            {"url", package.package.filename().string()},
                            {"sha256", package.sha256},
                            {"size_bytes", package.size_bytes},
                            {"unpacked_size_bytes", package.unpacked_size_bytes}};
  json::OrderedJson manifest = {{"version", options.version},
                                {"channel", options.channel},
                                {"build_number", options.build_number},
                                {"published_at", rfc3339_utc(options.published_seconds)},
                                {"files", json::OrderedJson::array({file})}};
  if (asset) {
    manifest["asset_url"] = asset->name;
    manifest["asset_sha256"] = asset->sha256;
    manifest["asset_size_bytes"] = asset->size_bytes;
  }
  std::string text = json::pretty(manifest) + "\n";
  if (options.key == nullptr) return text;
  return sign_manifest_document(text, *options.key);
}

Result<void> check_options(const PackOptions& options) {
  auto plain = [](std::string_view text) {
    return !text.empty() && text != "." && text != ".." &&
           std::all_of(text.begin(), text.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                    c == '-' || c == '+';
           });
  };
  if (!plain(options.version))
    return fail("Invalid version \"{}\": use letters, digits and . _ - +", options.version);
  if (!plain(options.channel))
    return fail("Invalid channel \"{}\": use letters, digits and . _ - +", options.channel);
  std::error_code error;
  if (!fs::is_directory(options.input, error))
    return fail("Input folder {} does not exist or is not a folder", options.input.string());
  if (options.level < 1 || options.level > 19)
    return fail("Invalid compression level {}: use 1 to 19", options.level);
  fs::path input = fs::weakly_canonical(options.input, error);
  fs::path output = fs::weakly_canonical(options.channel_dir, error);
  auto relative = output.lexically_relative(input);
  if (!relative.empty() && *relative.begin() != "..") {
    return fail("Channel folder {} is inside the input folder {}", options.channel_dir.string(),
                options.input.string());
  }
  if (options.asset && !fs::is_regular_file(*options.asset, error)) {
    return fail("Asset bundle {} does not exist or is not a regular file", options.asset->string());
  }
  if (options.asset && (options.asset->filename() == kManifestName ||
                        options.asset->filename() == package_name(options.version))) {
    return fail("Asset bundle {} would replace the channel's {}", options.asset->string(),
                options.asset->filename().string());
  }
  return {};
}

}  // namespace

std::string package_name(std::string_view version) {
  return fmt::format("brindlemar-{}-{}.tar.zst", version, kPlatformKey);
}

Result<std::int64_t> publication_seconds() {
  const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
  if (fixed == nullptr || *fixed == '\0') return std::int64_t(std::time(nullptr));
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(fixed, fixed + std::strlen(fixed), seconds);
  if (ec != std::errc() || *end != '\0' || seconds < 0)
    return fail("Invalid SOURCE_DATE_EPOCH \"{}\"", fixed);
  return seconds;
}

std::string rfc3339_utc(std::int64_t seconds) {
  std::time_t time = std::time_t(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Result<PackResult> pack_channel(const PackOptions& options, const PackProgress& progress) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  std::error_code error;
  fs::create_directories(options.channel_dir, error);
  if (error)
    return fail_with(fmt::format("Failed to create {}", options.channel_dir.string()),
                     error_from(error));
  auto package = make_package(options, progress);
  if (!package) return package;
  std::optional<AssetFacts> asset;
  if (options.asset) {
    auto copied = copy_asset(*options.asset, options.channel_dir);
    if (!copied) return std::unexpected(copied.error());
    asset = std::move(*copied);
  }
  auto text = channel_manifest(options, *package, asset);
  if (!text) return std::unexpected(text.error());
  if (auto replaced = replace_file(options.channel_dir, kManifestName, *text); !replaced) {
    return std::unexpected(replaced.error());
  }
  package->manifest_text = std::move(*text);
  return package;
}

}  // namespace bm::publish
