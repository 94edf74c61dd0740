// One version of a channel: the version's description (the game folder plus the generated
// manifest.json and bm-files.json, whose digests take one read of the folder), the full package
// written from it (tree_archive.hpp; entries sorted by name, so the same folder and time give the
// same package), the deltas from earlier versions (delta_package.hpp), the asset bundle, and the
// channel manifest naming them all, written last.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "delta/file_list.hpp"
#include "delta_package.hpp"
#include "json_strict.hpp"
#include "manifest.hpp"
#include "sha256.hpp"
#include "staged_file.hpp"
#include "state/layout.hpp"
#include "utf8.hpp"

namespace bm::publish {
namespace {

namespace fs = std::filesystem;

// Reads of the asset bundle are 1 << 20 bytes, that is 1 MiB, per call.
constexpr std::size_t kReadChunk = 1 << 20;

// The version's own manifest, as the installed copy will read: what the updater learns the
// installed version, build and tool type from.
std::string inner_manifest(const PackOptions& options, const std::string& url) {
  // The single file entry names the package by its bare file name (the caller passes package_name)
  // under the same platform key the channel manifest uses.
  FileInfo package;
  package.platform = kPlatformKey;
  package.url = url;
  Manifest manifest;
  manifest.version = options.version;
  manifest.channel = options.channel;
  manifest.build_number = options.build_number;
  // Built from the same seconds as the channel manifest's published_at, so both manifests of one
  // run carry the same timestamp.
  manifest.published_at = rfc3339_utc(options.published_seconds);
  manifest.files = {package};
  return serialize_manifest(manifest);
}

// Only regular files count: directories and links add nothing. Generated entries count through the
// st_size that generated_entry sets, so the total is the bytes all files take once extracted.
std::uint64_t unpacked_size(const std::vector<TreeEntry>& entries) {
  std::uint64_t total = 0;
  for (const TreeEntry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) total += std::uint64_t(entry.info.st_size);
  }
  return total;
}

// A generated file at the top of the package; a name in the game folder with that name (and
// anything beneath it) is replaced.
void add_generated(std::vector<TreeEntry>& entries, std::string_view name, std::string content,
                   std::int64_t mtime) {
  // Removes the name itself and everything below it. With name "manifest.json", the entries
  // "manifest.json" and "manifest.json/a" go, but "manifest.json.bak" stays because the character
  // after the prefix must be a slash. The equality test runs first, so indexing at name.size()
  // only happens on a longer path.
  std::erase_if(entries, [&](const TreeEntry& e) {
    return e.path == name || (e.path.starts_with(name) && e.path[name.size()] == '/');
  });
  entries.push_back(generated_entry(std::string(name), std::move(content), mtime));
  // Sorting by whole path as bytes fixes the archive order regardless of the order the scan
  // returned, which is what makes the package repeatable. A parent sorts before its children
  // because it is their prefix.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Folder files are hashed from disk under root. Generated ones are hashed from the bytes held in
// memory, since they do not exist in the folder.
Result<std::string> content_digest(const fs::path& root, const TreeEntry& entry) {
  if (!entry.generated) return sha256_file_hex(root / entry.path);
  auto hasher = Sha256::create();
  if (!hasher) return std::unexpected(std::move(hasher.error()));
  hasher->update(*entry.generated);
  return hasher->finish_hex();
}

Result<delta::FileEntry> list_entry(const fs::path& root, const TreeEntry& entry) {
  delta::FileEntry listed;
  listed.path = entry.path;
  // Only permission, setuid, setgid and sticky bits are kept; the kind of entry goes into type
  // instead.
  listed.mode = std::uint32_t(entry.info.st_mode & 07777);
  if (S_ISDIR(entry.info.st_mode)) listed.type = delta::EntryType::Directory;
  if (S_ISLNK(entry.info.st_mode)) {
    listed.type = delta::EntryType::Link;
    listed.mode = 0;  // a link's own bits mean nothing on Linux; the list has none
    listed.link_target = entry.link_target;
  }
  // Directories and links stop here with no size or digest; only regular files get those below.
  if (!S_ISREG(entry.info.st_mode)) return listed;
  listed.size = std::uint64_t(entry.info.st_size);
  auto digest = content_digest(root, entry);
  if (!digest) return std::unexpected(std::move(digest.error()));
  listed.sha256 = std::move(*digest);
  return listed;
}

// The game folder with the generated manifest.json and its file list bm-files.json: every entry
// of the package but the list itself.
Result<NewVersion> describe_version(const PackOptions& options) {
  NewVersion version;
  version.root = options.input;
  // Scan order is whatever the directory iterator gives; add_generated sorts the entries right
  // after.
  auto entries = scan_tree(options.input);
  if (!entries) return std::unexpected(std::move(entries.error()));
  version.entries = std::move(*entries);
  // The generated manifest.json goes in before listing, so bm-files.json lists and hashes it like
  // any game file. Any manifest.json from the game folder is replaced.
  add_generated(version.entries, kManifestName, inner_manifest(options, package_name(options.version)),
                options.published_seconds);
  // Any bm-files.json in the game folder is dropped before listing. The real list is added only
  // after its text exists, which is why the list never names itself.
  std::erase_if(version.entries, [](const TreeEntry& e) {
    return e.path == delta::kFileListName || e.path.starts_with(std::string(delta::kFileListName) + "/");
  });
  version.list.version = options.version;
  // Entries are already sorted here, so the list comes out in the same order as the package.
  for (const TreeEntry& entry : version.entries) {
    auto listed = list_entry(options.input, entry);
    if (!listed) return std::unexpected(std::move(listed.error()));
    version.list.entries.push_back(std::move(*listed));
  }
  // The same text becomes the packaged bm-files.json, so list_text matches the packaged bytes
  // exactly.
  version.list_text = delta::serialize_file_list(version.list);
  add_generated(version.entries, delta::kFileListName, version.list_text, options.published_seconds);
  return version;
}

Result<PackResult> make_package(const PackOptions& options, const NewVersion& version,
                                const PackProgress& progress) {
  // Folder files are read from options.input; generated entries are written from memory.
  auto written = write_archive(options.channel_dir, package_name(options.version), options.level,
                               options.input, version.entries, progress);
  if (!written) return std::unexpected(std::move(written.error()));
  PackResult result;
  result.package = written->path;
  result.size_bytes = written->size_bytes;
  // Worked out from the entry list rather than the archive, so it includes the two generated
  // files.
  result.unpacked_size_bytes = unpacked_size(version.entries);
  result.sha256 = written->sha256;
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
  // O_CLOEXEC keeps the descriptor out of any process this one starts.
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid())
    return fail_with(fmt::format("Failed to read asset bundle {}", source.string()),
                     errno_error(errno));
  // The copy is written under a hidden temporary name and takes the bundle's name only at commit.
  // Any early return drops the StagedFile, which removes the temporary file.
  auto staged = StagedFile::create(channel_dir, facts.name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with(fmt::format("Failed to read asset bundle {}", source.string()),
                       errno_error(errno));
    if (n == 0) break;
    // Bytes are written before they are hashed, so the digest and size cover exactly what reached
    // the staged file. A write error ends the copy with nothing committed.
    if (auto written = staged->write({buffer.data(), std::size_t(n)}); !written)
      return std::unexpected(written.error());
    digest->update({buffer.data(), std::size_t(n)});
    facts.size_bytes += std::uint64_t(n);
  }
  facts.sha256 = digest->finish_hex();
  if (auto committed = staged->commit(); !committed) return std::unexpected(committed.error());
  return facts;
}

Result<std::string> channel_manifest(const PackOptions& options, const PackResult& package,
                                     const std::optional<AssetFacts>& asset) {
  // The url values are bare file names of files written beside this manifest in the channel
  // folder. Sizes and digests are those of the compressed files.
  json::OrderedJson file = {{"platform", kPlatformKey},
                            {"available", true},
                            {"url", package.package.filename().string()},
                            {"sha256", package.sha256},
                            {"size_bytes", package.size_bytes},
                            {"unpacked_size_bytes", package.unpacked_size_bytes}};
  // The deltas key is left out entirely when no delta was made, rather than written as an empty
  // array.
  if (!package.deltas.empty()) {
    json::OrderedJson deltas = json::OrderedJson::array();
    for (const DeltaResult& delta : package.deltas) {
      deltas.push_back({{"from_version", delta.from_version},
                        {"url", delta.file.path.filename().string()},
                        {"sha256", delta.file.sha256},
                        {"size_bytes", delta.file.size_bytes}});
    }
    file["deltas"] = std::move(deltas);
  }
  json::OrderedJson manifest = {{"version", options.version},
                                {"channel", options.channel},
                                {"build_number", options.build_number},
                                {"published_at", rfc3339_utc(options.published_seconds)},
                                {"files", json::OrderedJson::array({file})}};
  // The three asset keys appear together, and only when a bundle was copied.
  if (asset) {
    manifest["asset_url"] = asset->name;
    manifest["asset_sha256"] = asset->sha256;
    manifest["asset_size_bytes"] = asset->size_bytes;
  }
  // The trailing newline is part of the text handed to signing, so it is covered like the rest.
  std::string text = json::pretty(manifest) + "\n";
  // Without a key the manifest is returned unsigned. With one, the document from
  // sign_manifest_document is returned instead.
  if (options.key == nullptr) return text;
  return sign_manifest_document(text, *options.key);
}

Result<void> check_options(const PackOptions& options) {
  auto plain = is_plain_name;
  // Version and channel end up in file names through package_name and delta_package_name. "1.4.2"
  // passes; "1.4/2" and ".." do not.
  if (!plain(options.version))
    return fail("Invalid version \"{}\": use letters, digits and . _ - +", options.version);
  if (!plain(options.channel))
    return fail("Invalid channel \"{}\": use letters, digits and . _ - +", options.channel);
  std::error_code error;
  if (!fs::is_directory(options.input, error))
    return fail("Input folder {} does not exist or is not a folder", options.input.string());
  // The level is passed to the zstd filter as compression-level; 1 to 19 are zstd's regular
  // levels.
  if (options.level < 1 || options.level > 19)
    return fail("Invalid compression level {}: use 1 to 19", options.level);
  // Both paths are made absolute and normalised, so the test below compares locations rather than
  // spellings. weakly_canonical also accepts a channel folder that does not exist yet.
  fs::path input = fs::weakly_canonical(options.input, error);
  fs::path output = fs::weakly_canonical(options.channel_dir, error);
  auto relative = output.lexically_relative(input);
  // With input /games/b and channel folder /games/b/out, the relative path is "out" and packing is
  // refused, since the scan would take in the files being written. /games/out gives "../out" and
  // passes. The same folder gives "." and is refused too.
  if (!relative.empty() && *relative.begin() != "..") {
    return fail("Channel folder {} is inside the input folder {}", options.channel_dir.string(),
                options.input.string());
  }
  if (options.asset && !fs::is_regular_file(*options.asset, error)) {
    return fail("Asset bundle {} does not exist or is not a regular file", options.asset->string());
  }
  // The bundle keeps its own file name in the channel folder. One called manifest.json would be
  // overwritten by the channel manifest, and one named like the package would overwrite the
  // package written just before it.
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

std::string delta_package_name(std::string_view from_version, std::string_view to_version) {
  return fmt::format("brindlemar-{}-to-{}-{}.delta.tar.zst", from_version, to_version, kPlatformKey);
}

// A leading or trailing dot is allowed. Only the exact names "." and ".." are refused, as those
// name a folder itself.
bool is_plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         std::all_of(text.begin(), text.end(), [](char c) {
           // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
                  c == '+';
         });
}

Result<std::int64_t> publication_seconds() {
  // When set and non-empty, the variable pins the time, so repeated runs over the same folder give
  // the same packages and manifests. An empty value counts as unset.
  const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
  if (fixed == nullptr || *fixed == '\0') return std::int64_t(std::time(nullptr));
  std::int64_t seconds = 0;
  // The whole value must be a non-negative decimal integer. "1700000000" is accepted; "12abc"
  // fails because end stops at 'a'; "+5" is not parsed; "-5" parses but fails the sign test.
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
  // The result is 20 characters for four-digit years, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Result<PackResult> pack_channel(const PackOptions& options, const PackProgress& progress) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  std::error_code error;
  // create_directories reports no error when the folder already exists, so repeated publishing
  // into one channel folder goes ahead.
  fs::create_directories(options.channel_dir, error);
  if (error)
    return fail_with(fmt::format("Failed to create {}", options.channel_dir.string()),
                     error_from(error));
  // The earlier versions are read before anything in the channel folder is replaced.
  auto bases = resolve_delta_bases(options);
  if (!bases) return std::unexpected(std::move(bases.error()));
  // The version is described after the earlier versions are read and before any file is written to
  // the channel folder.
  auto version = describe_version(options);
  if (!version) return std::unexpected(std::move(version.error()));
  auto package = make_package(options, *version, progress);
  // On failure package already holds the error, so it is returned as it is.
  if (!package) return package;
  for (const DeltaBase& base : *bases) {
    // Each delta is made from the same description the full package was written from, one per
    // base, in the order resolve_delta_bases returned them.
    auto delta = write_delta(options, *version, base);
    if (!delta) return std::unexpected(std::move(delta.error()));
    package->deltas.push_back(std::move(*delta));
  }
  std::optional<AssetFacts> asset;
  // The bundle is copied after the packages, so every file the channel manifest names is in place
  // before the manifest is replaced.
  if (options.asset) {
    auto copied = copy_asset(*options.asset, options.channel_dir);
    if (!copied) return std::unexpected(copied.error());
    asset = std::move(*copied);
  }
  auto text = channel_manifest(options, *package, asset);
  if (!text) return std::unexpected(text.error());
  // If any earlier step failed, this point is never reached and the previous channel manifest is
  // left untouched.
  if (auto replaced = replace_file(options.channel_dir, kManifestName, *text); !replaced) {
    return std::unexpected(replaced.error());
  }
  package->manifest_text = std::move(*text);
  // manifest_text holds the exact bytes written, signed or not.
  return package;
}

}  // namespace bm::publish
