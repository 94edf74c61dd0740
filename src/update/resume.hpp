// Finishing an apply that a previous run began and never ended (the state still says `applying`).
// Such an installation may be half old and half new while its manifest.json still names the old
// version, so the local manifest is not believed: the apply is done again from the verified
// package still in staging, keeping the backup that apply took, or, when that package is gone,
// the backup is restored first and the update starts over. The console flow, `apply` and the
// window worker all decide here.
//
//   auto interrupted = resume_interrupted_apply(remote, install_dir, state, state_file, log::kMain);
//   if (*interrupted) /* apply interrupted->package_path, keeping or taking the backup */;
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"
#include "state/update_state.hpp"
#include "update/steps.hpp"

namespace bm {

enum class BackupChoice {
  TakeNew,       // the installation is whole: copy it
  KeepExisting,  // the installation may be half-updated: the existing backup is the good copy
};

// An interrupted apply that this run finishes from the package already in staging.
struct InterruptedApply {
  ChosenPackage package;
  std::filesystem::path package_path;
  BackupChoice backup;
};

// With any status but `applying`: none, and nothing happens. Otherwise logs (WARN, `log_target`)
// and decides. When staging holds the complete package of `remote` for the version the state names,
// its digest matching, the apply is to be finished from it (no download), keeping `.backup` when it
// is this apply's own (its manifest.json names `old_version`). When that package is gone and the
// backup is this apply's, the backup is restored and the state saved `rolled_back` before none is
// returned, so that the update then runs as usual from a whole installation. When instead the
// delta of that update is still whole in staging, the backup is restored (the state left as it
// is) and none is returned: the update then runs as usual and takes the staged delta again.
[[nodiscard]] Result<std::optional<InterruptedApply>> resume_interrupted_apply(
    const Manifest& remote, const std::filesystem::path& install_dir, UpdateState& state,
    const std::filesystem::path& state_file, std::string_view log_target);

// For `apply`, given its package: when the state says an earlier apply was interrupted, whatever it
// left in the installation is not copied over the existing backup (any `.backup` is complete).
// Without a `.backup` that apply was cut short in its backup step, before the installation was
// written: a fresh backup is taken.
BackupChoice backup_choice_for_apply(const std::filesystem::path& install_dir, const UpdateState& state);

// Takes a fresh backup (calling `before_copy` first), or keeps the existing one and says so.
[[nodiscard]] Result<void> prepare_backup(const std::filesystem::path& install_dir, BackupChoice choice,
                                          std::string_view log_target,
                                          const std::function<void()>& before_copy = {});

}  // namespace bm
