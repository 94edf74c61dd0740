// `check` and `status`. The JSON documents are built as sorted maps, as the game client expects.
#include "reports.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "manifest.hpp"
#include "signature.hpp"
#include "state/layout.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

// The four channels reported with their signing keys, in the order the text listing prints them;
// "dev" is added after them by both status forms.
constexpr std::string_view kKeyedChannels[] = {"int", "gmt", "ptr", "prod"};
// Shared by the JSON and the text status, so both describe the dev channel with the same words.
constexpr std::string_view kDevKeyLine = "dev: verification always skipped";

// Written raw, with no log prefix, and flushed at once so the whole document has left the stdio
// buffer when the command returns.
void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::string> installed_version(const std::filesystem::path& install_dir) {
  auto local = read_local_manifest(install_dir);
  if (!local) return std::unexpected(std::move(local.error()));
  // A missing local manifest is not an error and reads as kNoInstalledVersion, while a manifest
  // that cannot be read fails the call.
  return *local ? (*local)->version : std::string(kNoInstalledVersion);
}

Result<CheckOutcome> check(const std::string& channel, const std::filesystem::path& install_dir,
                           bool json) {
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
  // Plain inequality, not ordering: installed 1.2.0 against remote 1.1.0 also counts as available,
  // and with no local manifest any remote version but "0.0.0" does.
  bool available = remote.version != *current;
  // In JSON mode the document is the only result printed; the two result log lines below are
  // skipped.
  if (json) {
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

std::string status_json(const UpdateState& state) {
  // The state's own members, as the state file writes them, then sorted by the plain map.
  json::Json document = state_document(state);
  json::Json verification = json::Json::object();
  // Each keyed channel becomes an object whose "enabled" follows channel_has_key and whose
  // "status" is key_description's text.
  for (auto channel : kKeyedChannels) {
    verification[std::string(channel)] = {{"enabled", channel_has_key(channel)},
                                          {"status", key_description(channel)}};
  }
  verification["dev"] = {{"enabled", false}, {"status", kDevKeyLine}};
  document["signature_verification"] = verification;
  return json::pretty(document) + "\n";
}

std::string status_listing(const UpdateState& state) {
  // Optional members appear only when set; the startup count is always printed, 0 included.
  std::string text = fmt::format("Status: {}\n", status_display_name(state.status));
  if (state.new_version) text += fmt::format("New version: {}\n", *state.new_version);
  if (state.old_version) text += fmt::format("Old version: {}\n", *state.old_version);
  if (state.applied_at) text += fmt::format("Applied at: {}\n", format_human_time(*state.applied_at));
  text += fmt::format("Startup attempts: {}\n", state.startup_attempts);
  if (state.error) text += fmt::format("Error: {}\n", *state.error);
  text += "\nSigning keys:\n";
  for (auto channel : kKeyedChannels) text += fmt::format("  {}\n", key_description(channel));
  text += fmt::format("  {}\n", kDevKeyLine);
  return text;
}

Result<void> status(const UpdateState& state, bool json) {
  // Never fails; the chosen text goes to stdout in one call.
  print_stdout(json ? status_json(state) : status_listing(state));
  return {};
}

}  // namespace bm
