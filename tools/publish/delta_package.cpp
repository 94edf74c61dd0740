// Delta packages (see delta_package.hpp): finding the earlier versions, comparing an old tree with
// the new one by content digest, making the patches on every core into a temporary folder, and
// writing the package. A changed file is shipped as a patch only when the patch is smaller than
// the file; the new manifest.json, which differs in every version, is always shipped whole.
#include "delta_package.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "delta/patch.hpp"
#include "extract.hpp"
#include "fs_util.hpp"
#include "manifest.hpp"
#include "sha256.hpp"
#include "state/layout.hpp"

namespace bm::publish {
namespace {

namespace fs = std::filesystem;
using delta::EntryType;
using delta::FileEntry;
using delta::Source;

// --- The earlier versions -----------------------------------------------------------------------

// The version an old tree says it is, from its top manifest.json.
Result<std::string> tree_version(const fs::path& root, const fs::path& given) {
  fs::path manifest = root / kManifestName;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(manifest, error))) {
    return fail("{} holds no manifest.json: --delta-from takes a full package or the folder of an "
                "installed or unpacked version", given.string());
  }
  auto text = read_text_file(manifest);
  if (!text) return fail_with(fmt::format("Failed to read {}", manifest.string()), text.error());
  auto parsed = parse_manifest(*text);
  if (!parsed) return fail_with(fmt::format("{} is not a valid manifest", manifest.string()), parsed.error());
  return parsed->version;
}

Result<DeltaBase> base_from(const fs::path& given) {
  DeltaBase base;
  std::error_code error;
  if (fs::is_directory(given, error)) {
    base.root = given;
  } else if (fs::is_regular_file(given, error)) {
    auto unpacked = TemporaryDirectory::create();
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));
    base.unpacked = std::move(*unpacked);
    base.root = base.unpacked->path() / "tree";
    if (auto extracted = extract_package(given, base.root); !extracted) {
      return fail_with(fmt::format("Failed to unpack {}", given.string()), extracted.error());
    }
  } else {
    return fail("--delta-from {}: no such folder or package", given.string());
  }
  auto version = tree_version(base.root, given);
  if (!version) return std::unexpected(std::move(version.error()));
  base.version = std::move(*version);
  return base;
}

// The full package of the version the channel's manifest names, when the channel folder still
// holds it (and it is the file the manifest describes); none for a new channel or a re-publish.
Result<std::optional<fs::path>> previous_package(const PackOptions& options) {
  fs::path manifest_path = options.channel_dir / kManifestName;
  std::error_code error;
  // No manifest.json in the channel folder means nothing was published there yet, which gives no
  // default base rather than an error.
  if (!fs::exists(fs::symlink_status(manifest_path, error))) return std::optional<fs::path>{};
  auto text = read_text_file(manifest_path);
  // A read failure and a parse failure go through the one error path below.
  auto manifest = text ? parse_manifest(*text) : std::unexpected(text.error());
  if (!manifest) {
    return fail_with(fmt::format("Failed to read the channel's {} to make a delta from its version "
                                 "(--no-delta publishes without)", manifest_path.string()),
                     manifest.error());
  }
  auto package = select_package(*manifest, kPlatformKey);
  // No default base when the channel already names the version being published (check_bases would
  // refuse that as a delta to itself), when the manifest has no package for this platform, or when
  // its url is not a plain relative path that can be looked up under the channel folder.
  if (manifest->version == options.version || !package || !is_plain_relative_path(*package->url)) {
    return std::optional<fs::path>{};
  }
  fs::path path = options.channel_dir / *package->url;
  // A package no longer in the channel folder simply gives no delta.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::optional<fs::path>{};
  // When the manifest records a digest, the file must match it, so a delta is never made from some
  // other file under the expected name; a mismatch stops the publication rather than being
  // skipped.
  if (package->sha256) {
    if (auto verified = verify_file_sha256(path, *package->sha256); !verified) {
      return fail_with(fmt::format("The previous package {} is not the one the channel's manifest "
                                   "names", path.string()), verified.error());
    }
  }
  return std::optional<fs::path>{path};
}

// Runs only after every base is resolved, because each version is read from the tree's own
// manifest and not from the path given.
Result<void> check_bases(const PackOptions& options, const std::vector<DeltaBase>& bases) {
  std::set<std::string> seen;
  for (const DeltaBase& base : bases) {
    // The version becomes part of the delta package's file name, so it must be usable as one.
    if (!is_plain_name(base.version)) {
      return fail("The earlier version \"{}\" cannot be named in a file name", base.version);
    }
    if (base.version == options.version) {
      return fail("A delta from version {} to itself was asked for", base.version);
    }
    // insert reports false for a version already seen, e.g. a 1.4.1 package and a 1.4.1 folder
    // given together.
    if (!seen.insert(base.version).second) {
      return fail("Two --delta-from give version {}", base.version);
    }
  }
  return {};
}

// --- Comparing the trees ------------------------------------------------------------------------

// The names the updater keeps beside a version in an installation; never part of one.
bool is_installation_own(std::string_view path) {
  // The staging, backup, state and log names and the file list are dropped, so an installed folder
  // given as a base compares like an unpacked package.
  for (std::string_view name : {std::string_view(kStagingName), std::string_view(kBackupName),
                                std::string_view(kStateName), std::string_view(kLogName),
                                delta::kFileListName}) {
    // Matches the name itself or anything under it: with name "x", both "x" and "x/y" match but
    // "xy" does not. When path starts with name and is not equal to it, path is longer, so the
    // index is in range.
    if (path == name || (path.starts_with(name) && path[name.size()] == '/')) return true;
  }
  return false;
}

// Keyed by relative path, so compare_file and removed_paths can look up the old file for a new
// path.
Result<std::map<std::string, TreeEntry>> old_tree(const fs::path& root) {
  auto entries = scan_tree(root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, TreeEntry> tree;
  for (TreeEntry& entry : *entries) {
    // Installation-only entries are neither patched against nor listed as removed.
    if (!is_installation_own(entry.path)) tree.emplace(entry.path, std::move(entry));
  }
  return tree;
}

// One patch to attempt: the old and new file, the scratch file it is written to, and its size once
// made.
struct PatchJob {
  std::size_t index = 0;  // in the new list
  fs::path old_path;
  fs::path new_path;
  fs::path patch_path;
  // Set by make_one_patch; data_members keeps the patch only if this is below the new file's size.
  std::uint64_t patch_size = 0;
};

// Unchanged when the old file of the same path has the same content; otherwise a patch to try.
struct Trees {
  // References only: the map and paths must outlive the Trees, as the locals of write_delta do.
  const std::map<std::string, TreeEntry>& old_entries;
  const fs::path& old_root;
  const fs::path& new_root;
  const fs::path& scratch;  // where the patches go
};

// Sets entry.source and, when a patch is to be tried, the base digest and size; returns a job only
// in that case.
Result<std::optional<PatchJob>> compare_file(FileEntry& entry, std::size_t index, const Trees& trees) {
  // Whole is the default, so each early return below ships the file in full.
  entry.source = Source::Whole;
  auto old = trees.old_entries.find(entry.path);
  // manifest.json is always whole; a path absent from the old tree, or there as anything but a
  // regular file, has nothing to patch against.
  if (entry.path == kManifestName || old == trees.old_entries.end() ||
      !S_ISREG(old->second.info.st_mode)) {
    return std::optional<PatchJob>{};
  }
  // Only the old file is hashed here; the new file's digest already comes from the file list.
  auto old_digest = sha256_file_hex(trees.old_root / entry.path);
  if (!old_digest) return std::unexpected(std::move(old_digest.error()));
  if (*old_digest == entry.sha256) {
    entry.source = Source::Unchanged;
    return std::optional<PatchJob>{};
  }
  // These base fields are for the patch; data_members clears them again if the file ends up whole.
  entry.base_sha256 = *old_digest;
  entry.base_size = std::uint64_t(old->second.info.st_size);
  // The scratch file is named by the entry's index in six zero-padded digits: index 42 writes
  // scratch/000042, the same number as its member data/000042.
  return std::optional<PatchJob>{PatchJob{index, trees.old_root / entry.path,
                                          trees.new_root / entry.path,
                                          trees.scratch / fmt::format("{:06}", index), 0}};
}

// Every old path the new list does not name, whatever its type in the new list, in the map's
// sorted order.
std::vector<std::string> removed_paths(const std::map<std::string, TreeEntry>& old_entries,
                                       const delta::FileList& list) {
  std::set<std::string, std::less<>> kept;
  for (const FileEntry& entry : list.entries) kept.insert(entry.path);
  std::vector<std::string> removed;
  for (const auto& [path, entry] : old_entries) {
    if (!kept.contains(path)) removed.push_back(path);
  }
  return removed;
}

// --- Making the patches -------------------------------------------------------------------------

Result<FileDescriptor> open_for_reading(const fs::path& path) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, so neither tree is read
  // through a link.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_with(fmt::format("Failed to read {}", path.string()), errno_error(errno));
  return fd;
}

// Streams the patch straight into its scratch file, counting its bytes on the way.
Result<void> make_one_patch(PatchJob& job, const PackOptions& options) {
  auto old_file = open_for_reading(job.old_path);
  if (!old_file) return std::unexpected(std::move(old_file.error()));
  auto new_file = open_for_reading(job.new_path);
  if (!new_file) return std::unexpected(std::move(new_file.error()));
  // O_EXCL with mode 0600: the scratch file must be new, so nothing already at that name is
  // reused.
  FileDescriptor out(::open(job.patch_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return fail_with(fmt::format("Failed to create {}", job.patch_path.string()), errno_error(errno));
  }
  auto made = make_patch(old_file->get(), new_file->get(), options.patch_parameters, options.level,
                         [&](std::span<const char> bytes) -> Result<void> {
                           // The running total of bytes handed to the writer becomes the patch
                           // size.
                           job.patch_size += bytes.size();
                           return write_all(out.get(), bytes);
                         });
  // close is checked as well, so an error that shows only when the file is closed still fails the
  // patch.
  if (made) made = out.close();
  if (!made) {
    return fail_with(fmt::format("Failed to make a patch for {}", job.new_path.string()), made.error());
  }
  return {};
}

// One worker per core takes the next file until none is left or one failed.
Result<void> make_patches(std::vector<PatchJob>& jobs, const PackOptions& options) {
  // Each fetch-and-increment of next hands one index to one worker, so no job is taken twice.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<Error> failure;
  auto work = [&] {
    for (std::size_t at = next++; at < jobs.size(); at = next++) {
      auto made = make_one_patch(jobs[at], options);
      // The lock guards failure: only the first error is kept, and every worker returns after its
      // current job once any error is recorded.
      std::lock_guard lock(mutex);
      if (!made && !failure) failure = std::move(made.error());
      if (failure) return;
    }
  };
  // The core count (at least 1) capped by the job count: 8 cores and 3 jobs give 3 workers; 0 jobs
  // give 0, and work() below then finds nothing to do.
  std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs.size());
  std::vector<std::jthread> threads;
  // The calling thread is itself a worker, so only workers - 1 threads are started.
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  // Destroying the jthreads joins them, so every worker has finished before failure is read.
  threads.clear();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// --- The package --------------------------------------------------------------------------------

std::string member_name(std::size_t index) { return fmt::format("data/{:06}", index); }

// A data member: the patch, or the new file's bytes (from the game folder, or made by pack).
TreeEntry data_member(const FileEntry& entry, const NewVersion& version, const PatchJob* job,
                      std::int64_t mtime) {
  // Starts from a member named entry.data with the given mtime; its generated content is dropped
  // so the source chosen below is the only one.
  TreeEntry member = generated_entry(entry.data, "", mtime);
  member.generated.reset();
  if (job != nullptr) {
    member.content_path = job->patch_path;
    // A patch member's size is the patch's, not the file's.
    member.info.st_size = off_t(job->patch_size);
    return member;
  }
  member.info.st_size = off_t(entry.size);
  // A file pack made itself has generated content among the new version's entries and is taken
  // from there; any other file is read from the game folder.
  auto made = std::find_if(version.entries.begin(), version.entries.end(),
                           [&](const TreeEntry& e) { return e.path == entry.path; });
  if (made != version.entries.end() && made->generated) member.generated = made->generated;
  else member.content_path = version.root / entry.path;
  return member;
}

// Decides patch or whole for each tried file, names the members and lists them in entry order.
std::vector<TreeEntry> data_members(delta::FileList& description, const NewVersion& version,
                                    const std::vector<PatchJob>& jobs, std::int64_t mtime) {
  // Entry index to its job; entries with no patch attempt are absent.
  std::map<std::size_t, const PatchJob*> job_of;
  for (const PatchJob& job : jobs) job_of[job.index] = &job;
  std::vector<TreeEntry> members;
  for (std::size_t index = 0; index < description.entries.size(); ++index) {
    FileEntry& entry = description.entries[index];
    // Directories, links and unchanged files get no data member.
    if (entry.type != EntryType::File || entry.source == Source::Unchanged) continue;
    auto job = job_of.find(index);
    // Kept only when strictly smaller: a 1000-byte file with a 1000-byte patch is shipped whole.
    bool patched = job != job_of.end() && job->second->patch_size < entry.size;
    entry.source = patched ? Source::Patch : Source::Whole;
    if (!patched) {
      // A whole file has no base, so what compare_file filled in for the attempt is cleared.
      entry.base_sha256.clear();
      entry.base_size = 0;
    }
    entry.data = member_name(index);
    members.push_back(data_member(entry, version, patched ? job->second : nullptr, mtime));
  }
  return members;
}

}  // namespace

Result<std::unique_ptr<TemporaryDirectory>> TemporaryDirectory::create() {
  std::string pattern = (fs::temp_directory_path() / "bm-publish-XXXXXX").string();
  // mkdtemp replaces the six X's inside pattern's buffer and creates the folder with mode 0700, so
  // pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail_with("Failed to create a temporary folder", errno_error(errno));
  }
  return std::unique_ptr<TemporaryDirectory>(new TemporaryDirectory(pattern));
}

TemporaryDirectory::~TemporaryDirectory() {
  // Errors are ignored, as a destructor has no way to report them.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Explicit --delta-from paths replace the default; the channel's previous package is looked up
// only when none was given and the default asks for it.
Result<std::vector<DeltaBase>> resolve_delta_bases(const PackOptions& options) {
  std::vector<fs::path> given = options.delta_from;
  if (given.empty() && options.delta_default == DeltaDefault::PreviousVersion) {
    auto previous = previous_package(options);
    if (!previous) return std::unexpected(std::move(previous.error()));
    if (*previous) given.push_back(**previous);
  }
  std::vector<DeltaBase> bases;
  for (const fs::path& path : given) {
    auto base = base_from(path);
    if (!base) return std::unexpected(std::move(base.error()));
    bases.push_back(std::move(*base));
  }
  if (auto checked = check_bases(options, bases); !checked) return std::unexpected(checked.error());
  return bases;
}

Result<DeltaResult> write_delta(const PackOptions& options, const NewVersion& version,
                                const DeltaBase& base) {
  std::string name = delta_package_name(base.version, options.version);
  auto old_entries = old_tree(base.root);
  if (!old_entries) return std::unexpected(std::move(old_entries.error()));
  // A copy of the new file list; compare_file and data_members rewrite the file entries' source,
  // data and base fields in this copy only.
  delta::FileList description = version.list;
  description.from_version = base.version;
  description.segment_bytes = options.patch_parameters.segment_bytes;
  description.margin_bytes = options.patch_parameters.margin_bytes;
  // Depends only on paths, so it is computed before any entry is compared.
  description.removed = removed_paths(*old_entries, description);
  auto scratch = TemporaryDirectory::create();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  // The scratch folder lives until return, after write_archive has read the patch files the
  // members point to.
  Trees trees{*old_entries, base.root, version.root, (*scratch)->path()};
  std::vector<PatchJob> jobs;
  for (std::size_t index = 0; index < description.entries.size(); ++index) {
    FileEntry& entry = description.entries[index];
    if (entry.type != EntryType::File) continue;
    auto job = compare_file(entry, index, trees);
    if (!job) return std::unexpected(std::move(job.error()));
    if (*job) jobs.push_back(std::move(**job));
  }
  // Every patch is made before the members are chosen, because keeping one needs its size.
  if (auto made = make_patches(jobs, options); !made) return std::unexpected(made.error());
  std::vector<TreeEntry> members = data_members(description, version, jobs, options.published_seconds);
  // The description and then the plain list go first, ahead of the data members, which are already
  // in index order.
  members.insert(members.begin(),
                 {generated_entry(std::string(delta::kDeltaDescriptionName),
                                  delta::serialize_file_list(description), options.published_seconds),
                  generated_entry(std::string(delta::kFileListName), version.list_text,
                                  options.published_seconds)});
  auto written = write_archive(options.channel_dir, name, options.level, version.root, members, {});
  if (!written) return std::unexpected(std::move(written.error()));
  // The written file is paired with the base's version for the caller to report.
  return DeltaResult{base.version, std::move(*written)};
}

}  // namespace bm::publish
