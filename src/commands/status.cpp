// `status`: the persisted update state and the signing keys, as a JSON document (keys sorted, as the
// game client expects) or as a plain listing.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "commands/handlers.hpp"
#include "json_strict.hpp"
#include "signature.hpp"
#include "timestamp.hpp"
#include "update/flow.hpp"

namespace bm {
namespace {

constexpr std::string_view kKeyedChannels[] = {"int", "gmt", "ptr", "prod"};
constexpr std::string_view kDevKeyLine = "dev: verification always skipped";

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string status_json(const UpdateState& state) {
  // The state's own members, as the state file writes them, then sorted by the plain map.
  json::Json document = state_document(state);
  json::Json verification = json::Json::object();
  for (auto channel : kKeyedChannels) {
    verification[std::string(channel)] = {{"enabled", channel_has_key(channel)},
                                          {"status", key_description(channel)}};
  }
  verification["dev"] = {{"enabled", false}, {"status", kDevKeyLine}};
  document["signature_verification"] = verification;
  return json::pretty(document) + "\n";
}

std::string status_listing(const UpdateState& state) {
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

}  // namespace

void print_status(const UpdateState& state, Output output) {
  print_stdout(output == Output::Json ? status_json(state) : status_listing(state));
}

int run_status(const StatusCommand&, const CommandContext& context) {
  print_status(context.state, context.cli.json ? Output::Json : Output::Human);
  return 0;
}

}  // namespace bm
