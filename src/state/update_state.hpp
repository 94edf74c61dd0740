// The persisted update state, update-state.json: where the last update stands and the crash-loop
// bookkeeping. Loaded once per run, changed in place, saved atomically after each transition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "timestamp.hpp"

namespace bm {

enum class UpdateStatus { Idle, Checking, Downloading, Applying, Pending, Success, Failed, RolledBack };

struct UpdateState {
  UpdateStatus status = UpdateStatus::Idle;
  std::optional<std::string> new_version;
  std::optional<std::string> old_version;
  std::optional<Timestamp> applied_at;
  std::uint32_t startup_attempts = 0;
  std::optional<Timestamp> first_startup_in_window;
  std::optional<std::string> error;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// "rolled_back", as stored in the file.
std::string_view status_json_name(UpdateStatus status);
// "RolledBack", as the status listing shows it.
std::string_view status_display_name(UpdateStatus status);

// The state's members as the file holds them, in declared order, absent fields left out.
nlohmann::ordered_json state_document(const UpdateState& state);
// The file's exact text: pretty JSON in declared order, absent fields left out, no final newline.
std::string serialize_state(const UpdateState& state);
[[nodiscard]] Result<UpdateState> parse_state(std::string_view text);

// A missing file gives the default state.
[[nodiscard]] Result<UpdateState> load_state(const std::filesystem::path& path);
// Writes update-state.json.tmp, syncs it and renames it over the state file.
[[nodiscard]] Result<void> save_state(const UpdateState& state, const std::filesystem::path& path);

}  // namespace bm
