// Finishing an interrupted apply: what a run that loads status `applying` decides from the package
// left in staging and the backup on disk, and what it restores when the package is gone.
#include "update/resume.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "download.hpp"
#include "scratch_directory.hpp"
#include "state/layout.hpp"

namespace bm {

namespace fs = std::filesystem;
namespace {

using Scratch = testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// Twenty bytes whose digest the remote manifest advertises. Staged::Short writes the first twelve
// of them, and Staged::WrongDigest writes a text of the same twenty-byte length, so that case can
// only be caught by the digest and not by the size.
constexpr const char* kPackageBytes = "the verified package";

// Gives only the version a value that varies. The empty file list is enough for the installation's
// manifest.json and for the one in .backup, which the cases tell apart by version alone.
std::string local_manifest(const std::string& version) {
  return R"({"version": ")" + version + R"(", "channel": "dev", "build_number": 1, "published_at": "x", "files": []})";
}

// Says what lay_out leaves at .staging/pkg.tar.zst. Missing writes nothing there.
enum class Staged { Whole, Short, WrongDigest, Missing };
// The test's own summary of one result, worked out from the returned value and the state by
// outcome_of.
enum class Outcome { NotInterrupted, FinishKeepingBackup, FinishTakingBackup, Restored, UpdateAsUsual };

// One row of the table. The state always records an apply from 1.0.0 to 2.0.0, so only the backup,
// the staged package and the server's version change from row to row.
struct Case {
  const char* name;
  UpdateStatus status;
  std::optional<std::string> backup_version;  // none: no .backup at all
  Staged staged;
  std::string remote_version;
  Outcome expected;
};

// The installation as an interrupted apply from 1.0.0 to 2.0.0 leaves it: half new, still naming
// the old version.
void lay_out(const Scratch& install, const Case& row) {
  // The live manifest still names 1.0.0 while data.dat is already new. In the table, a backup
  // naming 1.0.0 is expected to be kept, and a backup naming 0.9.0, or no backup at all, is
  // expected to be taken anew.
  write_file(install / "manifest.json", local_manifest("1.0.0"));
  write_file(install / "data.dat", "half new");
  if (row.backup_version) {
    write_file(install / ".backup/manifest.json", local_manifest(*row.backup_version));
    write_file(install / ".backup/data.dat", "old");
  }
  // The same name as the FileInfo entry in remote_manifest. A returned finish must point to this
  // path.
  const fs::path package = install / ".staging/pkg.tar.zst";
  if (row.staged == Staged::Whole) write_file(package, kPackageBytes);
  if (row.staged == Staged::Short) write_file(package, "the verified");
  if (row.staged == Staged::WrongDigest) write_file(package, "the tampered package");
}

// Describes one package whose name, digest and size (20 bytes) fit a whole staged file. Passing
// "3.0.0" makes the server's version differ from state.new_version, and that row expects a restore
// even though the package is whole.
Manifest remote_manifest(const std::string& version, const std::string& digest) {
  FileInfo package{"linux-x64", true, "pkg.tar.zst", digest,
                   std::string(kPackageBytes).size(), std::nullopt, {}};
  return Manifest{version, "dev", 1, "x", {package}, {}, {}, {}, {}};
}

// A returned InterruptedApply means the apply is finished, and its backup choice picks which
// finish. Without one, the outcome is read from the state after the call: RolledBack means
// restored, Applying means the normal update runs, and any other status (Downloading here) counts
// as not interrupted.
Outcome outcome_of(const std::optional<InterruptedApply>& finish, const UpdateState& state) {
  if (finish) {
    return finish->backup == BackupChoice::KeepExisting ? Outcome::FinishKeepingBackup
                                                        : Outcome::FinishTakingBackup;
  }
  if (state.status == UpdateStatus::RolledBack) return Outcome::Restored;
  return state.status == UpdateStatus::Applying ? Outcome::UpdateAsUsual : Outcome::NotInterrupted;
}

TEST(ResumeInterruptedApplyTest, FinishesFromAWholeStagedPackageOrRestoresTheBackupOfThisApply) {
  const Case cases[] = {
      {"downloading is resumed as usual", UpdateStatus::Downloading, "1.0.0", Staged::Whole, "2.0.0",
       Outcome::NotInterrupted},
      {"backup of this apply kept", UpdateStatus::Applying, "1.0.0", Staged::Whole, "2.0.0",
       Outcome::FinishKeepingBackup},
      {"older backup: killed before it was replaced", UpdateStatus::Applying, "0.9.0", Staged::Whole,
       "2.0.0", Outcome::FinishTakingBackup},
      {"no backup yet", UpdateStatus::Applying, std::nullopt, Staged::Whole, "2.0.0",
       Outcome::FinishTakingBackup},
      {"package cut short", UpdateStatus::Applying, "1.0.0", Staged::Short, "2.0.0", Outcome::Restored},
      {"package digest wrong", UpdateStatus::Applying, "1.0.0", Staged::WrongDigest, "2.0.0",
       Outcome::Restored},
      {"package gone", UpdateStatus::Applying, "1.0.0", Staged::Missing, "2.0.0", Outcome::Restored},
      {"server moved on", UpdateStatus::Applying, "1.0.0", Staged::Whole, "3.0.0", Outcome::Restored},
      {"gone, installation never written", UpdateStatus::Applying, "0.9.0", Staged::Missing, "2.0.0",
       Outcome::UpdateAsUsual},
      {"gone, killed while the backup was brought up to date", UpdateStatus::Applying, std::nullopt,
       Staged::Missing, "2.0.0", Outcome::UpdateAsUsual},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Scratch install;
    lay_out(install, row);
    // Writes the package bytes to a file only to hash them with sha256_file_hex. The file is
    // removed again so the installation holds nothing but what lay_out made.
    write_file(install / "expected.zst", kPackageBytes);
    auto digest = sha256_file_hex(install / "expected.zst");
    ASSERT_TRUE(digest);
    fs::remove(install / "expected.zst");
    UpdateState state;
    state.status = row.status;
    state.new_version = "2.0.0";
    state.old_version = "1.0.0";
    // The test relies on this call updating `state` in place. outcome_of reads the status it
    // leaves, so a restore must turn Applying into RolledBack.
    auto finish = resume_interrupted_apply(remote_manifest(row.remote_version, *digest), install.path(),
                                           state, state_path(install.path()), "test");
    ASSERT_TRUE(finish) << finish.error().joined();
    EXPECT_EQ(outcome_of(*finish, state), row.expected);
    if (*finish) {
      EXPECT_EQ((*finish)->package_path, install / ".staging/pkg.tar.zst");
    }
    // Only a restore brings "old" back into data.dat and writes the state file. Every other
    // outcome must leave both exactly as they were.
    const bool restored = row.expected == Outcome::Restored;
    EXPECT_EQ(read_file(install / "data.dat"), restored ? "old" : "half new");
    EXPECT_EQ(fs::exists(state_path(install.path())), restored);
  }
}

// With status Applying, any existing .backup is kept, even one that has no manifest in it. Without
// a .backup, or with status Pending, a new backup is taken.
TEST(ResumeInterruptedApplyTest, ApplyGivenItsPackageKeepsAnyBackupOnceAnApplyWasInterrupted) {
  Scratch install;
  UpdateState state;
  state.status = UpdateStatus::Applying;
  EXPECT_EQ(backup_choice_for_apply(install.path(), state), BackupChoice::TakeNew);
  write_file(install / ".backup/data.dat", "old");
  EXPECT_EQ(backup_choice_for_apply(install.path(), state), BackupChoice::KeepExisting);
  state.status = UpdateStatus::Pending;
  EXPECT_EQ(backup_choice_for_apply(install.path(), state), BackupChoice::TakeNew);
}

}  // namespace
}  // namespace bm
