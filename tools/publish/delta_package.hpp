// Delta packages: for each earlier version a publisher names (or, by default, the channel's
// previous version, whose full package the channel folder keeps), one
// brindlemar-FROM-to-TO-linux-x64.delta.tar.zst that turns an installation of FROM into TO. Its
// members, in this order: "bm-delta.json" (the new version's file list saying for each file
// whether it is unchanged, a patch against the old file of the same path or a whole new file,
// plus the old paths the new version drops), "bm-files.json" (the new version's plain list, the
// same bytes as in the full package), then "data/NNNNNN" for each patched or whole file, NNNNNN
// being the file's index in the list. Patches are made on every core, one file per worker.
//
//   auto bases = resolve_delta_bases(options);    // before the channel's files are replaced
//   for (const DeltaBase& base : *bases) write_delta(options, new_version, base);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "delta/file_list.hpp"
#include "error.hpp"
#include "pack.hpp"
#include "tree_archive.hpp"

namespace bm::publish {

// A directory of this process's own under the system's temporary folder (TMPDIR), removed with
// everything in it when dropped.
class TemporaryDirectory {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TemporaryDirectory>> create();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The version being published, as the deltas need it.
struct NewVersion {
  std::filesystem::path root;       // the game folder
  std::vector<TreeEntry> entries;   // the full package's entries, generated ones included
  delta::FileList list;             // what bm-files.json says
  std::string list_text;            // bm-files.json's bytes
};

// An earlier version's tree: a folder given, or a package unpacked into a temporary folder.
struct DeltaBase {
  std::string version;
  std::filesystem::path root;
  std::shared_ptr<TemporaryDirectory> unpacked;
};

[[nodiscard]] Result<std::vector<DeltaBase>> resolve_delta_bases(const PackOptions& options);

[[nodiscard]] Result<DeltaResult> write_delta(const PackOptions& options,
                                              const NewVersion& version, const DeltaBase& base);

}  // namespace bm::publish
