// update-state.json: the record's JSON form, its strict reading and its atomic, synced save. The
// file is written in the record's declared key order with absent fields left out; reading accepts
// any key order, ignores unknown keys and takes null for an absent optional field.
#include "state/update_state.hpp"

#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "fs_util.hpp"
#include "json_strict.hpp"

namespace bm {
namespace {

struct StatusName {
  UpdateStatus status;
  std::string_view json;
  std::string_view display;
};

constexpr std::array<StatusName, 8> kStatusNames = {{
    {UpdateStatus::Idle, "idle", "Idle"},
    {UpdateStatus::Checking, "checking", "Checking"},
    {UpdateStatus::Downloading, "downloading", "Downloading"},
    {UpdateStatus::Applying, "applying", "Applying"},
    {UpdateStatus::Pending, "pending", "Pending"},
    {UpdateStatus::Success, "success", "Success"},
    {UpdateStatus::Failed, "failed", "Failed"},
    {UpdateStatus::RolledBack, "rolled_back", "RolledBack"},
}};

const StatusName& names_of(UpdateStatus status) {
  for (const auto& row : kStatusNames) {
    if (row.status == status) return row;
  }
  return kStatusNames.front();
}

Result<UpdateStatus> parse_status(const json::Json& object) {
  auto text = json::required_string(object, "status");
  if (!text) return std::unexpected(text.error());
  for (const auto& row : kStatusNames) {
    if (row.json == *text) return row.status;
  }
  return fail("unknown status `{}`, expected one of `idle`, `checking`, `downloading`, "
              "`applying`, `pending`, `success`, `failed`, `rolled_back`",
              *text);
}

Result<std::optional<Timestamp>> optional_timestamp(const json::Json& object, std::string_view key) {
  auto text = json::optional_string(object, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Timestamp>{};
  auto time = parse_rfc3339(**text);
  if (!time) return fail("invalid value for field `{}`: {}", key, time.error().message());
  return std::optional<Timestamp>{*time};
}

// Not an optional field: absent means 0, but null or anything outside 0..2^32-1 is refused.
Result<std::uint32_t> startup_attempts(const json::Json& object) {
  if (!object.contains("startup_attempts")) return 0u;
  auto number = json::required_u64(object, "startup_attempts");
  if (!number) return std::unexpected(number.error());
  if (*number > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid value for field `startup_attempts`: {}, expected an unsigned 32-bit integer",
                *number);
  }
  return std::uint32_t(*number);
}

// Reads each field in declared order; the first failing field's error is the result.
Result<UpdateState> read_fields(const json::Json& object) {
  UpdateState state;
  auto status = parse_status(object);
  if (!status) return std::unexpected(status.error());
  state.status = *status;
  auto new_version = json::optional_string(object, "new_version");
  if (!new_version) return std::unexpected(new_version.error());
  state.new_version = std::move(*new_version);
  auto old_version = json::optional_string(object, "old_version");
  if (!old_version) return std::unexpected(old_version.error());
  state.old_version = std::move(*old_version);
  auto applied_at = optional_timestamp(object, "applied_at");
  if (!applied_at) return std::unexpected(applied_at.error());
  state.applied_at = *applied_at;
  auto attempts = startup_attempts(object);
  if (!attempts) return std::unexpected(attempts.error());
  state.startup_attempts = *attempts;
  auto window_start = optional_timestamp(object, "first_startup_in_window");
  if (!window_start) return std::unexpected(window_start.error());
  state.first_startup_in_window = *window_start;
  auto error = json::optional_string(object, "error");
  if (!error) return std::unexpected(error.error());
  state.error = std::move(*error);
  return state;
}

}  // namespace

std::string_view status_json_name(UpdateStatus status) { return names_of(status).json; }

std::string_view status_display_name(UpdateStatus status) { return names_of(status).display; }

json::OrderedJson state_document(const UpdateState& state) {
  json::OrderedJson document = json::OrderedJson::object();
  document["status"] = status_json_name(state.status);
  if (state.new_version) document["new_version"] = *state.new_version;
  if (state.old_version) document["old_version"] = *state.old_version;
  if (state.applied_at) document["applied_at"] = format_rfc3339(*state.applied_at);
  document["startup_attempts"] = state.startup_attempts;
  if (state.first_startup_in_window) {
    document["first_startup_in_window"] = format_rfc3339(*state.first_startup_in_window);
  }
  if (state.error) document["error"] = *state.error;
  return document;
}

std::string serialize_state(const UpdateState& state) { return json::pretty(state_document(state)); }

Result<UpdateState> parse_state(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (auto object = json::expect_object(*value, "struct UpdateState"); !object) {
    return std::unexpected(object.error());
  }
  return read_fields(*value);
}

Result<UpdateState> load_state(const std::filesystem::path& path) {
  std::error_code ec;
  // Metadata that cannot be read counts as no file at all, like a missing one.
  if (!std::filesystem::exists(path, ec) || ec) return UpdateState{};
  auto text = with_context(read_text_file(path), "Failed to read update state file");
  if (!text) return std::unexpected(text.error());
  return with_context(parse_state(*text), "Failed to parse update state JSON");
}

Result<void> save_state(const UpdateState& state, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail_with("Failed to create state file directory", error_from(ec));
  }
  // Serialising cannot fail: text that is not UTF-8 is written with replacement characters.
  const std::string text = serialize_state(state);
  // Synced before the rename: the crash-loop count must survive a power cut, not turn into an
  // empty file that loads as the default state.
  return write_file_atomic(path, text,
                           {.write = "Failed to write temporary state file",
                            .rename = "Failed to rename state file"});
}

}  // namespace bm
