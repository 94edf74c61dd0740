// The description of one version's tree. Every package carries it at the top as "bm-files.json"
// (installed with the game, so that `verify` can check an installation against the version it
// claims); a delta package carries a longer form of it as its first member, "bm-delta.json", which
// also says for each file whether the delta holds it as a patch against the old file of the same
// path, as a whole new file, or not at all (unchanged), and which old paths the new version drops.
//
//   auto list = parse_file_list(text);          // strict: an unsafe path refuses the whole list
//   for (const FileEntry& entry : list->entries) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace bm::delta {

inline constexpr std::string_view kFileListName = "bm-files.json";
inline constexpr std::string_view kDeltaDescriptionName = "bm-delta.json";
inline constexpr int kFileListFormat = 1;

enum class EntryType { File, Directory, Link };

// Where a delta takes a file's new content from. A full package's list says Whole for every file.
enum class Source {
  Unchanged,  // the old file of the same path has exactly this content (its mode may differ)
  Patch,      // the member `data` is a patch (delta/patch.hpp) against the old file `base_sha256`
  Whole,      // the member `data` is the whole new file
};

struct FileEntry {
  std::string path;  // relative, '/'-separated, no empty, "." or ".." component, no leading '/'
  EntryType type = EntryType::File;
  std::uint32_t mode = 0;    // permission bits (07777) of files and directories
  std::uint64_t size = 0;    // files
  std::string sha256;        // files: 64 lowercase hexadecimal digits
  std::string link_target;   // links, as stored (never followed)
  // In a delta description only:
  Source source = Source::Whole;
  std::string data;          // Patch / Whole: the member name in the delta package ("data/000017")
  std::string base_sha256;   // Patch: the old file's digest
  std::uint64_t base_size = 0;  // Patch: the old file's size

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct FileList {
  int format = kFileListFormat;
  std::string version;
  std::optional<std::string> from_version;  // a delta description: the version it applies to
  // Patch parameters of the delta (see delta/patch.hpp); zero in a full package's list.
  std::uint64_t segment_bytes = 0;
  std::uint64_t margin_bytes = 0;
  std::vector<FileEntry> entries;     // every entry of the version but the list itself, by path
  std::vector<std::string> removed;   // a delta description: old paths the new version drops

  friend bool operator==(const FileList&, const FileList&) = default;
};

// Strict reading: an unknown format, a duplicate or unsafe path, a missing field or a digest that
// is not 64 hexadecimal digits refuses the list, naming what is wrong.
[[nodiscard]] Result<FileList> parse_file_list(std::string_view text);
// Pretty JSON with a final newline; the same list gives the same bytes.
std::string serialize_file_list(const FileList& list);

}  // namespace bm::delta
