// Replacing the running program's executable file on Linux: the path the kernel reports for this
// process, and the swap of that file for a copy of another one through a hidden temporary file
// beside it and a rename, so that the running process keeps its old code and the next start runs
// the new one. The file is never seen half-written under its own name.
//
//   auto replaced = replace_running_executable(install_dir / "bm-updater");
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs_util.hpp"

namespace bm {

// The running program's path as the kernel reports it (the target of /proc/self/exe). The kernel
// resolves symbolic links when it records the executable, so this is the file's own path, however
// the program was started. When that file has since been unlinked (replaced by a new file of the
// same name), it is still the path the program was started from, without the kernel's
// " (deleted)" mark.
[[nodiscard]] Result<std::filesystem::path> current_executable_path();

// Replaces the running executable (its path determined anew) with the contents of `replacement`.
[[nodiscard]] Result<void> replace_running_executable(const std::filesystem::path& replacement);

// The same replacement for an explicit path: when `executable` is a symbolic link, its target (read
// once, relative to the link's folder) is replaced and the link stays. The replaced file keeps its
// permission bits. On any failure the temporary file is deleted again.
[[nodiscard]] Result<void> replace_executable_file(const std::filesystem::path& executable,
                                                   const std::filesystem::path& replacement);

// Removes the temporaries of earlier replacements of `file_name` in `directory` (the names of
// temporary_file_name, regular files only) last modified before this process started: what a
// replacement killed midway left behind. Best effort: nothing is reported.
void remove_stale_temporaries(const std::filesystem::path& directory,
                              const std::filesystem::path& file_name);

// Six characters from A-Z, a-z and 0-9; a test may pass its own.
using RandomSuffix = std::function<std::string()>;
std::string random_alphanumeric_suffix();

// The temporary name used beside `file_name`: "." + stem + ".__temp__" + suffix, where the stem is
// the name without its last extension; ".__temp__" + suffix when there is no stem or it is not
// valid UTF-8.
std::string temporary_file_name(const std::filesystem::path& file_name, std::string_view suffix);

inline constexpr int kTemporaryNameAttempts = 65536;

// An open, newly created (exclusively, 0600) temporary file in `directory`, named for `file_name`.
// Retries on a name that exists already, up to kTemporaryNameAttempts times, then fails with
// "too many temporary files exist". Any other error is the system's.
[[nodiscard]] Result<ExclusiveTemporary> create_temporary_beside(const std::filesystem::path& directory,
                                                            const std::filesystem::path& file_name,
                                                            const RandomSuffix& suffix);

}  // namespace bm
