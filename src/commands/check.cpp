// `check`: is an update available? Writes log lines, or a JSON document for the game client (keys
// sorted, as it expects), and answers with the exit status: 0 available, 1 up to date.
#include <cstdio>
#include <string_view>

#include "commands/handlers.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "signature.hpp"
#include "update/flow.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

enum class CheckOutcome { UpdateAvailable, UpToDate };

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The local manifest's version, or "0.0.0" when there is none.
Result<std::string> installed_version(const std::filesystem::path& install_dir) {
  auto local = read_local_manifest(install_dir);
  if (!local) return std::unexpected(std::move(local.error()));
  return *local ? (*local)->version : std::string(kNoInstalledVersion);
}

Result<CheckOutcome> check(const std::string& channel, const std::filesystem::path& install_dir,
                           Output output) {
  log::info(log::kMain, "Checking for updates...");
  auto fetched = with_context(fetch_manifest(manifest_url(channel)), "Failed to fetch remote manifest");
  if (!fetched) return std::unexpected(fetched.error());
  // A channel with a key refuses here what an update would refuse; the placeholder's warnings
  // belong to the update flows alone.
  if (channel_has_key(channel)) {
    if (auto verified = verify_manifest_signature(*fetched, channel, install_dir); !verified) {
      return std::unexpected(verified.error());
    }
  }
  const Manifest& remote = fetched->manifest;
  auto current = installed_version(install_dir);
  if (!current) return std::unexpected(current.error());
  bool available = remote.version != *current;
  if (output == Output::Json) {
    json::Json document = {{"channel", channel},
                           {"current_version", *current},
                           {"latest_version", remote.version},
                           {"update_available", available}};
    print_stdout(json::pretty(document) + "\n");
  } else if (available) {
    log::info(log::kMain, "Update available: {} -> {}", *current, remote.version);
  } else {
    log::info(log::kMain, "Already up to date: {}", *current);
  }
  return available ? CheckOutcome::UpdateAvailable : CheckOutcome::UpToDate;
}

}  // namespace

int run_check(const CheckCommand&, const CommandContext& context) {
  auto outcome = check(context.channel, context.install_dir,
                       context.cli.json ? Output::Json : Output::Human);
  if (!outcome) return exit_status(std::unexpected(outcome.error()), context.cli);
  return *outcome == CheckOutcome::UpdateAvailable ? 0 : kExitFailure;
}

}  // namespace bm
