// Building a delta's new files in staging before the installation is touched. The delta package
// is read as one stream: its description (bm-delta.json, first, of bounded size), the new
// version's file list (bm-files.json) and its data members, each a patch against the installed
// file of the same path or a whole new file. Every path is held to extraction's rules; each patched
// file's base is checked (regular, not through a link, inside the installation, the size and
// SHA-256 the description gives) before the patch is applied; each built file is checked against
// the new size and SHA-256; an unchanged file must be there, regular, of its listed size. Any
// failure is the delta's: the caller falls back to the full package, and the installation is as
// it was.
//
//   auto prepared = delta::prepare_delta(staged, install_dir, delta_build_dir(install_dir),
//                                        {.from_version = "1.0.0", .to_version = "2.0.0"});
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "delta/file_list.hpp"
#include "error.hpp"

namespace bm::delta {

// The description may not be larger than this: it is read whole.
inline constexpr std::uint64_t kMaxDescriptionBytes = 64ull << 20;

struct DeltaVersions {
  std::string from_version;  // the installed version the delta must start from
  std::string to_version;    // the version the manifest offers
};

// A delta whose new files are built and checked in `build_dir`.
struct PreparedDelta {
  FileList description;
  std::filesystem::path build_dir;
  bool has_file_list = false;  // the package brought the new version's bm-files.json
};

// Where entry `index`'s built file lies, and where the new bm-files.json does.
std::filesystem::path built_file_path(const std::filesystem::path& build_dir, std::size_t index);
std::filesystem::path built_file_list_path(const std::filesystem::path& build_dir);

// Whether `path` is one a description may name: extraction's path rules, already in normal form,
// and not one of the installation's own names (staging, backup, state) at the top.
[[nodiscard]] Result<void> check_description_path(const std::string& path);

// Empties `build_dir` and builds every changed file of the delta package `package` there.
[[nodiscard]] Result<PreparedDelta> prepare_delta(const std::filesystem::path& package,
                                                  const std::filesystem::path& install_dir,
                                                  const std::filesystem::path& build_dir,
                                                  const DeltaVersions& versions);

}  // namespace bm::delta
