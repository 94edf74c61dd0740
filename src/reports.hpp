// The reporting subcommands: `check` (is an update available) and `status` (the persisted state).
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

// The local manifest's version, or "0.0.0" when there is none.
[[nodiscard]] Result<std::string> installed_version(const std::filesystem::path& install_dir);

enum class CheckOutcome { UpdateAvailable, UpToDate };

// Writes its log lines or JSON document; the caller turns UpToDate into exit status 1.
[[nodiscard]] Result<CheckOutcome> check(const std::string& channel,
                                         const std::filesystem::path& install_dir, bool json);

std::string status_json(const UpdateState& state);
std::string status_listing(const UpdateState& state);
[[nodiscard]] Result<void> status(const UpdateState& state, bool json);

}  // namespace bm
