// Checking an installation against the file list of the version it claims (delta/file_list.hpp):
// every listed file (a regular file of the listed size, SHA-256 and permission bits), directory
// and link (its target text) is looked at, and each way it differs is one `Difference`. Entries
// the updater itself writes or keeps (the local manifest, the file list, the state, the log, the
// asset bundle, .staging and .backup) are not checked. Paths are followed below the installation
// only, component by component, never through a link: a listed file below a directory that was
// replaced by a link is missing, whatever the link leads to. Files are hashed on several threads
// at once, each reading through a fixed buffer; memory does not grow with the sizes.
//
//   auto differences = check_tree(install_dir, list, [](const CheckProgress& p) { ... });
//   for (const Difference& difference : *differences) log::warn(..., "{}", describe(difference));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "delta/file_list.hpp"
#include "error.hpp"

namespace bm {

enum class DifferenceKind {
  Missing,          // no entry at the path (or a parent directory is not a directory)
  WrongType,        // a file, directory or link where the list has another type
  Modified,         // a file of another size or content
  WrongMode,        // a file whose permission bits differ
  WrongLinkTarget,  // a link that points elsewhere
  Unreadable,       // the entry could not be examined (the system's error in `detail`)
};

struct Difference {
  DifferenceKind kind = DifferenceKind::Missing;
  std::string path;    // as the list writes it
  std::string detail;  // what was expected and found, when it helps: "expected 0755, found 0644"

  friend bool operator==(const Difference&, const Difference&) = default;
};

// "Missing: data/a.bin", "Wrong mode: Brindlemar (expected 0755, found 0644)", ...
std::string describe(const Difference& difference);
// The short machine name of a kind: "missing", "wrong_type", "modified", "wrong_mode",
// "wrong_link_target", "unreadable".
std::string_view kind_name(DifferenceKind kind);

// Whether `check_tree` looks at a listed path: not the local manifest, the file list, the state,
// the log or the asset bundle at the top, and nothing with a protected name at any depth.
bool is_checked_path(std::string_view path);

struct CheckProgress {
  std::uint64_t bytes_done = 0;   // bytes of listed files hashed or found to differ in size
  std::uint64_t bytes_total = 0;  // the listed size of every checked file
};
using CheckProgressCallback = std::function<void(const CheckProgress&)>;

// Every difference between the installation and `list`, in the list's order (one entry may
// differ in more than one way: a modified file with the wrong mode gives two). `progress` is
// called on the calling thread about ten times a second while files are hashed, and once at the
// end. An installation directory that cannot be opened is an error naming it; a listed entry that
// cannot be read is a difference.
[[nodiscard]] Result<std::vector<Difference>> check_tree(const std::filesystem::path& install_dir,
                                                         const delta::FileList& list,
                                                         const CheckProgressCallback& progress = {});

}  // namespace bm
