// `verify`: checks every entry of the installation against the file list of the installed version
// (bm-files.json, which every package carries and the extraction installs with the game) and
// reports each difference on its own line; exit 0 when everything matches. With `--repair` a
// mismatch, or a list that is missing or unreadable, is mended by the update flow itself with the
// repair purpose (the channel's full package, downloaded, verified, backed up and applied like any
// update), and the installation is checked again against the list that package brought.
#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "commands/startup.hpp"
#include "delta/file_list.hpp"
#include "download.hpp"
#include "fs_util.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "delta/tree_check.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepairHint = "`bm-updater verify --repair` reinstalls the full package";
// A check that ends sooner shows no progress line at all.
constexpr auto kProgressDelay = std::chrono::seconds(1);

enum class Verdict { Matches, Differs };

struct CheckOutcome {
  std::string version;
  std::size_t entries_checked = 0;
  std::vector<Difference> differences;
};

fs::path file_list_path(const fs::path& install_dir) { return install_dir / delta::kFileListName; }

// The installed version's list. It must describe the version the local manifest names: a list
// left behind by another version would judge the files by the wrong standard.
Result<delta::FileList> read_installed_file_list(const fs::path& install_dir) {
  const fs::path path = file_list_path(install_dir);
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
    return fail("No {} in {}: the installed files cannot be checked; {}", delta::kFileListName,
                install_dir.string(), kRepairHint);
  }
  const std::string context = fmt::format("Failed to read {}; {}", path.string(), kRepairHint);
  auto text = read_text_file(path);
  if (!text) return fail_with(context, std::move(text.error()));
  auto list = delta::parse_file_list(*text);
  if (!list) return fail_with(context, std::move(list.error()));
  auto manifest = read_local_manifest(install_dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::string installed = *manifest ? (*manifest)->version : std::string(kNoInstalledVersion);
  if (list->version != installed) {
    return fail("{} describes version {}, but version {} is installed; {}", delta::kFileListName,
                list->version, installed, kRepairHint);
  }
  return list;
}

// The console's progress line, shown only once a check has lasted a while.
class ProgressLine {
 public:
  explicit ProgressLine(Output output)
      : line_(console_progress("Checking files", output == Output::Json)),
        started_(std::chrono::steady_clock::now()) {}
  void operator()(const CheckProgress& progress) {
    if (!shown_ && std::chrono::steady_clock::now() - started_ < kProgressDelay) return;
    shown_ = true;
    line_(progress.bytes_total == 0 ? 1.0 : double(progress.bytes_done) / double(progress.bytes_total));
  }
  void end(Output output) const {
    if (!shown_ || output == Output::Json) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  ProgressCallback line_;
  std::chrono::steady_clock::time_point started_;
  bool shown_ = false;
};

std::size_t count_checked(const delta::FileList& list) {
  std::size_t count = 0;
  for (const delta::FileEntry& entry : list.entries) count += is_checked_path(entry.path) ? 1 : 0;
  return count;
}

Result<CheckOutcome> check_installation(const fs::path& install_dir, Output output) {
  auto list = read_installed_file_list(install_dir);
  if (!list) return std::unexpected(std::move(list.error()));
  log::info(log::kMain, "Verifying installed files against version {}...", list->version);
  ProgressLine progress(output);
  auto differences = check_tree(install_dir, *list, [&progress](const CheckProgress& p) { progress(p); });
  progress.end(output);
  if (!differences) return std::unexpected(std::move(differences.error()));
  return CheckOutcome{list->version, count_checked(*list), std::move(*differences)};
}

std::size_t differing_entries(const CheckOutcome& outcome) {
  std::set<std::string_view> paths;
  for (const Difference& difference : outcome.differences) paths.insert(difference.path);
  return paths.size();
}

Verdict verdict_of(const CheckOutcome& outcome) {
  return outcome.differences.empty() ? Verdict::Matches : Verdict::Differs;
}

// One line per difference, then the count; with --json the document says it all instead.
Verdict report_lines(const CheckOutcome& outcome) {
  for (const Difference& difference : outcome.differences) log::warn(log::kMain, "{}", describe(difference));
  if (outcome.differences.empty()) {
    log::info(log::kMain, "All {} entries match version {}", outcome.entries_checked, outcome.version);
  } else {
    log::warn(log::kMain, "{} of {} entries differ from version {}", differing_entries(outcome),
              outcome.entries_checked, outcome.version);
  }
  return verdict_of(outcome);
}

// {"channel", "version", "entries_checked", "matches", "differences": [{"path", "problem", "detail"}]}
void print_json(const CheckOutcome& outcome, const std::string& channel) {
  json::Json differences = json::Json::array();
  for (const Difference& difference : outcome.differences) {
    differences.push_back({{"path", difference.path},
                           {"problem", kind_name(difference.kind)},
                           {"detail", difference.detail}});
  }
  const json::Json document = {{"channel", channel},
                               {"version", outcome.version},
                               {"entries_checked", outcome.entries_checked},
                               {"matches", outcome.differences.empty()},
                               {"differences", differences}};
  const std::string text = json::pretty(document) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Output output_of(const CommandContext& context) { return context.cli.json ? Output::Json : Output::Human; }

Verdict report(const CheckOutcome& outcome, const CommandContext& context) {
  if (!context.cli.json) return report_lines(outcome);
  print_json(outcome, context.channel);
  return verdict_of(outcome);
}

Result<Verdict> verify_and_report(const CommandContext& context) {
  auto outcome = check_installation(context.install_dir, output_of(context));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return report(*outcome, context);
}

// A repair is needed after a difference, and when there is no usable list to judge by.
Result<Verdict> repair(const CommandContext& context) {
  if (auto locked = hold_installation_lock(context); !locked) return std::unexpected(locked.error());
  context.state = load_state_or_default(context.state_file);  // as it is now that no one else can change it
  if (auto before = check_installation(context.install_dir, output_of(context)); !before) {
    log::warn(log::kMain, "{}", before.error().joined());
  } else if (verdict_of(*before) == Verdict::Matches) {
    return report(*before, context);
  } else if (!context.cli.json) {
    report_lines(*before);  // with --json only the final check is the document
  }
  auto repaired = run_update(context.channel, context.install_dir, context.state, context.state_file,
                             Launch::No, output_of(context), Purpose::Repair);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  auto after = verify_and_report(context);
  if (after && *after == Verdict::Differs) {
    return fail("The installation still differs from its file list after the repair");
  }
  return after;
}

}  // namespace

int run_verify(const VerifyCommand& command, const CommandContext& context) {
  auto verdict = command.repair ? repair(context) : verify_and_report(context);
  if (!verdict) return exit_status(std::unexpected(std::move(verdict.error())), context.cli);
  return *verdict == Verdict::Matches ? 0 : kExitFailure;
}

}  // namespace bm
