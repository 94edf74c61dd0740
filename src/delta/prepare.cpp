// The delta's new files, built in staging. Memory stays bounded whatever the sizes: the patch
// codec works segment by segment (delta/patch.hpp) with the base file read by pread, whole files
// stream from the package to disk, and only the description is held whole (bounded).
#include "delta/prepare.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delta/patch.hpp"
#include "extract.hpp"
#include "fs_util.hpp"
#include "platform/disk_space.hpp"
#include "sha256.hpp"
#include "state/layout.hpp"
#include "tar_stream.hpp"
#include "test_seams.hpp"

namespace bm::delta {

namespace fs = std::filesystem;
namespace {

// libarchive gives a null pathname when a member has none; it becomes empty text here, so later
// comparisons and error messages never touch a null pointer.
std::string_view member_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// The bytes of the current member, at most `limit`; its blocks must follow each other.
Result<std::string> read_member_text(TarStream& stream, archive_entry* entry, std::uint64_t limit) {
  // The declared size is checked before any block is read. An unknown size (negative) is refused
  // along with one above `limit`.
  if (archive_entry_size(entry) < 0 || std::uint64_t(archive_entry_size(entry)) > limit) {
    return fail("{} is larger than {} bytes", member_name(entry), limit);
  }
  std::string text;
  for (;;) {
    auto block = stream.next_block();
    if (!block) return std::unexpected(std::move(block.error()));
    // An empty result from next_block marks the end of the member, and the text gathered so far is
    // returned.
    if (!*block) return text;
    // Each block must start where the text so far ends. For example, a block at offset 8192 after
    // 4096 bytes is a hole (a sparse member) and is refused, so gaps are never read as data.
    if (std::uint64_t((*block)->offset) != text.size()) return fail("{} has a hole", member_name(entry));
    text.append((*block)->bytes.data(), (*block)->bytes.size());
  }
}

Result<void> check_parameters(const FileList& list) {
  // A segment of 0 bytes matters only when some file is built by patch. A delta made only of whole
  // files may carry 0.
  const bool patches = std::ranges::any_of(list.entries, [](const FileEntry& entry) {
    return entry.type == EntryType::File && entry.source == Source::Patch;
  });
  // The limits hold whether or not any patch is present.
  if (list.segment_bytes > kMaxSegmentBytes || list.margin_bytes > kMaxMarginBytes) {
    return fail("patch parameters (segment {} bytes, margin {} bytes) above the limits", list.segment_bytes,
                list.margin_bytes);
  }
  if (patches && list.segment_bytes == 0) return fail("patches with a segment of 0 bytes");
  return {};
}

Result<FileList> read_description(TarStream& stream, const DeltaVersions& versions) {
  auto entry = stream.next_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The description must be the package's first member. Its name is compared as it stands, so any
  // other first member, or an empty package, fails here.
  if (*entry == nullptr || member_name(*entry) != kDeltaDescriptionName) {
    return fail("the delta package does not begin with {}", kDeltaDescriptionName);
  }
  auto text = read_member_text(stream, *entry, kMaxDescriptionBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto list = with_context(parse_file_list(*text), std::string(kDeltaDescriptionName));
  if (!list) return list;
  // The description's from_version is optional. When it is absent it never equals the requested
  // string, so such a description is refused as well.
  if (list->from_version != versions.from_version || list->version != versions.to_version) {
    return fail("{} describes {} -> {}, not {} -> {}", kDeltaDescriptionName,
                list->from_version.value_or("no version"), list->version, versions.from_version,
                versions.to_version);
  }
  if (auto checked = check_parameters(*list); !checked) return std::unexpected(std::move(checked.error()));
  return list;
}

bool is_below(const std::string& path, const std::string& ancestor) {
  // Example: "a/b" is below "a" (longer, starts with "a", and '/' follows). "ab" is not, because
  // 'b' follows. "a" is not below itself, because it is not longer.
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

// A removed path may be neither an entry of the new version nor the folder of one.
Result<void> check_removed(const FileList& list) {
  // A sorted set, so lower_bound finds the first kept path not less than the removed one.
  std::set<std::string> paths;
  for (const FileEntry& entry : list.entries) paths.insert(entry.path);
  for (const std::string& removed : list.removed) {
    if (auto checked = check_description_path(removed); !checked) return checked;
    auto next = paths.lower_bound(removed);
    if (next != paths.end() && (*next == removed || is_below(*next, removed))) {
      return fail("{} is removed and kept at once", removed);
    }
    // A path sorting between "a" and "a/" ("a-b", "a.b") may come first: look past those too.
    auto below = paths.lower_bound(removed + "/");
    // Trace for removed "a" with kept "a-b" and "a/c": lower_bound("a") gives "a-b", which is not
    // below "a". lower_bound("a/") gives "a/c", which is below, so the delta is refused.
    if (below != paths.end() && is_below(*below, removed)) return fail("{} is removed and kept at once", removed);
  }
  return {};
}

Result<void> check_paths(const FileList& list, const fs::path& install_dir, const fs::path& resolved_root) {
  for (const FileEntry& entry : list.entries) {
    if (auto checked = check_description_path(entry.path); !checked) return checked;
    // Only the parent is resolved: the entry itself may not exist yet, and it is created or
    // replaced under that parent. The removed paths go through the same path rules inside
    // check_removed.
    if (!parent_resolves_inside(install_dir / entry.path, resolved_root)) {
      return fail("{} lies outside the installation", entry.path);
    }
  }
  return check_removed(list);
}

Result<struct stat> installed_status(const fs::path& path, const std::string& name) {
  struct stat info {};
  // lstat, so a link at the path is seen as a link and reported as not a regular file rather than
  // followed.
  if (::lstat(path.c_str(), &info) != 0) return fail_with(fmt::format("installed file {}", name), errno_error(errno));
  if (!S_ISREG(info.st_mode)) return fail("installed file {} is not a regular file", name);
  return info;
}

// Cheap on purpose: whether the content is right is `verify`'s question, not the update's.
Result<void> check_unchanged_files(const FileList& list, const fs::path& install_dir) {
  // Only unchanged files are looked at here, and only by type and size. Patched bases are hashed
  // later, in open_base, when their patch member arrives.
  for (const FileEntry& entry : list.entries) {
    if (entry.type != EntryType::File || entry.source != Source::Unchanged) continue;
    auto info = installed_status(install_dir / entry.path, entry.path);
    if (!info) return std::unexpected(std::move(info.error()));
    if (std::uint64_t(info->st_size) != entry.size) {
      return fail("installed file {} has {} bytes, not the {} the delta expects", entry.path,
                  std::uint64_t(info->st_size), entry.size);
    }
  }
  return {};
}

Result<void> check_build_space(const FileList& list, const fs::path& build_dir) {
  std::uint64_t bytes = 0;
  for (const FileEntry& entry : list.entries) {
    // Only files this delta builds (patched or whole) need room in staging. Unchanged files stay
    // where they are, and the copied bm-files.json is not counted.
    if (entry.type == EntryType::File && entry.source != Source::Unchanged) bytes += entry.size;
  }
  return require_disk_space(build_dir, bytes);
}

Result<FileDescriptor> create_built_file(const fs::path& path) {
  // O_EXCL together with O_NOFOLLOW makes creation fail when anything is at the name, a link
  // included, so every built file is a new file. Mode 0600 holds until finish_built_file sets the
  // listed one.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail_with(fmt::format("create {}", path.string()), errno_error(errno));
  return file;
}

// The installed file a patch applies to, open for reading, checked against the description.
Result<FileDescriptor> open_base(const fs::path& install_dir, const FileEntry& entry) {
  const fs::path path = install_dir / entry.path;
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK lets a FIFO at the path open at
  // once, so fstat can reject it instead of the open hanging.
  FileDescriptor base(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // errno comes from whichever of open and fstat failed.
  if (!base.valid() || ::fstat(base.get(), &info) != 0) {
    return fail_with(fmt::format("installed file {}", entry.path), errno_error(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("installed file {} is not a regular file", entry.path);
  auto pipe = Sha256Pipe::start();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  // The whole base is hashed once through the pipe, and the count of bytes read is returned. The
  // same descriptor then feeds apply_patch, which reads the base by pread, so the file offset left
  // by hashing does not matter.
  auto read = read_into_pipe(base.get(), **pipe);
  if (!read) return fail_with(fmt::format("read {}", entry.path), std::move(read.error()));
  const std::string digest = (*pipe)->finish();
  // The size and the digest must both match the base the description names. One without the other
  // is not enough.
  if (*read != entry.base_size || !sha256_text_matches(entry.base_sha256, digest)) {
    return fail("installed file {} is not the one the patch was made against", entry.path);
  }
  return base;
}

// The member's bytes for the patch codec, in order; an empty span at the member's end.
PatchSource member_source(TarStream& stream, std::uint64_t& position) {
  // The lambda holds `stream` and `position` by reference. Both live in build_patched's frame,
  // which outlasts the apply_patch call that uses the lambda.
  return [&stream, &position]() -> Result<std::span<const char>> {
    auto block = stream.next_block();
    if (!block) return std::unexpected(std::move(block.error()));
    if (!*block) return std::span<const char>{};
    // This is the same contiguity rule as read_member_text: every block must begin at the byte
    // count delivered so far.
    if (std::uint64_t((*block)->offset) != position) return fail("the patch has a hole");
    position += (*block)->bytes.size();
    return (*block)->bytes;
  };
}

Result<std::string> build_patched(TarStream& stream, const FileList& list, const FileEntry& entry,
                                  const fs::path& install_dir, int out_fd) {
  auto base = open_base(install_dir, entry);
  if (!base) return std::unexpected(std::move(base.error()));
  std::uint64_t position = 0;
  const PatchParameters parameters{.segment_bytes = list.segment_bytes, .margin_bytes = list.margin_bytes};
  // entry.size goes to the codec as the expected output length. The digest it returns is checked
  // later, in finish_built_file.
  return with_context(apply_patch(base->get(), parameters, member_source(stream, position), out_fd, entry.size),
                      fmt::format("patch for {}", entry.path));
}

Result<std::string> build_whole(TarStream& stream, const FileEntry& entry, int out_fd) {
  auto pipe = Sha256Pipe::start();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  std::uint64_t written = 0;
  for (;;) {
    auto block = stream.next_block();
    if (!block) return fail_with(fmt::format("data for {}", entry.path), std::move(block.error()));
    if (!*block) break;
    if (std::uint64_t((*block)->offset) != written) return fail("data for {} has a hole", entry.path);
    if (auto done = write_all(out_fd, (*block)->bytes); !done) return std::unexpected(std::move(done.error()));
    (*pipe)->feed((*block)->bytes);
    written += (*block)->bytes.size();
  }
  // The size is known only at the member's end. A member of 90 bytes for an entry of 100 fails
  // here, after all 90 are written.
  if (written != entry.size) return fail("data for {} has {} bytes, not {}", entry.path, written, entry.size);
  return (*pipe)->finish();
}

Result<void> finish_built_file(FileDescriptor file, const FileEntry& entry, const std::string& digest) {
  // The digest is checked before the mode is set, so a file with the wrong content never receives
  // its listed mode.
  if (!sha256_text_matches(entry.sha256, digest)) {
    return fail("the file built for {} does not have the SHA-256 the delta gives", entry.path);
  }
  // Set explicitly, so the umask never narrows it; special bits never apply (as in extraction).
  if (::fchmod(file.get(), entry.mode & 0777) != 0) return fail_with(entry.path, errno_error(errno));
  start_write_back(file.get());
  return file.close();
}

// What the package's data members are for: member name -> entry index, each built at most once.
struct Builder {
  const FileList& list;
  const fs::path& install_dir;
  const fs::path& build_dir;
  // The key is the entry's `data` name. If two entries named the same member, the later index
  // would hold the key.
  std::unordered_map<std::string, std::size_t> members;
  // Indexed like list.entries, including directories, links and unchanged files, which are never
  // marked.
  std::vector<bool> built;
  // Only the first bm-files.json member is copied. A second one falls through to the member lookup
  // and is refused unless some entry's data carries that name.
  bool has_file_list = false;
};

Builder make_builder(const FileList& list, const fs::path& install_dir, const fs::path& build_dir) {
  Builder builder{list, install_dir, build_dir, {}, std::vector<bool>(list.entries.size()), false};
  for (std::size_t index = 0; index < list.entries.size(); ++index) {
    const FileEntry& entry = list.entries[index];
    if (entry.type == EntryType::File && entry.source != Source::Unchanged) builder.members[entry.data] = index;
  }
  return builder;
}

Result<void> build_entry(Builder& builder, TarStream& stream, std::size_t index) {
  const FileEntry& entry = builder.list.entries[index];
  // Built files are named by entry index, so two entries never share a staging name, whatever
  // their paths.
  auto file = create_built_file(built_file_path(builder.build_dir, index));
  if (!file) return std::unexpected(std::move(file.error()));
  // Any source other than Patch is built as a whole file. Unchanged entries never reach this
  // point, because make_builder left them out of `members`.
  auto digest = entry.source == Source::Patch
                    ? build_patched(stream, builder.list, entry, builder.install_dir, file->get())
                    : build_whole(stream, entry, file->get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (auto finished = finish_built_file(std::move(*file), entry, *digest); !finished) return finished;
  // An entry is marked only after its content and mode are checked, so check_all_built counts only
  // finished files.
  builder.built[index] = true;
  kill_point("delta-built");
  return {};
}

Result<void> copy_file_list(TarStream& stream, archive_entry* entry, const fs::path& build_dir) {
  auto text = read_member_text(stream, entry, kMaxDescriptionBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  // The copy is written atomically; its size is held to the same bound as the description.
  return write_file_atomic(built_file_list_path(build_dir), *text);
}

Result<void> build_member(Builder& builder, TarStream& stream, archive_entry* entry) {
  const std::string name(member_name(entry));
  if (name == kFileListName && !builder.has_file_list) {
    builder.has_file_list = true;
    return copy_file_list(stream, entry, builder.build_dir);
  }
  auto found = builder.members.find(name);
  // A member named by no entry is refused, and so is a second member for an entry already built.
  if (found == builder.members.end() || builder.built[found->second]) {
    return fail("the delta package holds an unexpected member {}", name);
  }
  return build_entry(builder, stream, found->second);
}

Result<void> check_all_built(const Builder& builder) {
  // `members` is unordered, so when several members are missing, which one the message names is
  // not fixed.
  for (const auto& [name, index] : builder.members) {
    if (!builder.built[index]) {
      return fail("the delta package lacks {} for {}", name, builder.list.entries[index].path);
    }
  }
  return {};
}

// Apart from the description, which read_description has already consumed, members may come in any
// order. The result tells whether bm-files.json was among them.
Result<bool> build_members(TarStream& stream, const FileList& list, const fs::path& install_dir,
                           const fs::path& build_dir) {
  Builder builder = make_builder(list, install_dir, build_dir);
  for (;;) {
    auto entry = stream.next_entry();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) break;
    if (auto built = build_member(builder, stream, *entry); !built) return std::unexpected(std::move(built.error()));
  }
  if (auto complete = check_all_built(builder); !complete) return std::unexpected(std::move(complete.error()));
  return builder.has_file_list;
}

Result<void> fresh_directory(const fs::path& directory) {
  std::error_code error;
  // Anything left from an earlier attempt goes first, so the O_EXCL creations cannot collide with
  // old files.
  fs::remove_all(directory, error);
  if (!error) fs::create_directories(directory, error);
  if (error) return fail_with(fmt::format("prepare {}", directory.string()), error_from(error));
  return {};
}

Result<fs::path> resolved_directory(const fs::path& directory) {
  // The result is the root that parent_resolves_inside compares against in check_paths.
  auto resolved = resolve_existing_part(fs::absolute(directory));
  if (!resolved) return fail("cannot resolve {}", directory.string());
  return *resolved;
}

}  // namespace

fs::path built_file_path(const fs::path& build_dir, std::size_t index) {
  // Zero-padded to at least six digits: index 42 gives "000042", and larger indices simply grow
  // wider.
  return build_dir / fmt::format("{:06}", index);
}

fs::path built_file_list_path(const fs::path& build_dir) { return build_dir / kFileListName; }

Result<void> check_description_path(const std::string& path) {
  // The path must equal its own normal form as text, so any spelling that normalises to something
  // else is refused. "." is refused on its own.
  if (is_unsafe_path(path_text(path)) || normalised_relative_path(path).native() != path || path == ".") {
    return fail("unsafe path {}", path_text(path));
  }
  // With no '/', find gives npos and the whole path is the top component.
  const std::string top = path.substr(0, path.find('/'));
  if (std::ranges::find(PROTECTED_NAMES, top) != PROTECTED_NAMES.end()) {
    return fail("{} is one of the installation's own names", path_text(path));
  }
  return {};
}

Result<PreparedDelta> prepare_delta(const fs::path& package, const fs::path& install_dir,
                                    const fs::path& build_dir, const DeltaVersions& versions) {
  // The description and the unchanged files are checked before the build directory is emptied, so
  // a refused delta leaves staging as it was.
  auto root = resolved_directory(install_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  auto stream = TarStream::open(package);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto list = read_description(*stream, versions);
  if (!list) return std::unexpected(std::move(list.error()));
  if (auto checked = check_paths(*list, install_dir, *root); !checked) return std::unexpected(checked.error());
  if (auto checked = check_unchanged_files(*list, install_dir); !checked) return std::unexpected(checked.error());
  if (auto made = fresh_directory(build_dir); !made) return std::unexpected(std::move(made.error()));
  // Space is measured once build_dir exists, on the file system where the files will be built.
  if (auto space = check_build_space(*list, build_dir); !space) return std::unexpected(std::move(space.error()));
  // The same stream continues, right after the description member.
  auto file_list = build_members(*stream, *list, install_dir, build_dir);
  if (!file_list) return std::unexpected(std::move(file_list.error()));
  return PreparedDelta{std::move(*list), build_dir, *file_list};
}

}  // namespace bm::delta
