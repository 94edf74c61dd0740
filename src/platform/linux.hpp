// Starting the game client, the crash-loop rule, the desktop entry, and the user's home folder.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "state/update_state.hpp"
#include "timestamp.hpp"

namespace bm {

[[nodiscard]] Result<void> launch_client(const std::filesystem::path& install_dir);
[[nodiscard]] Result<void> spawn_client(const std::filesystem::path& install_dir);

// Counts one start in the crash window (300 s, inclusive; a window start in the future counts too).
void record_startup(UpdateState& state, Timestamp now);
inline void record_startup(UpdateState& state) { record_startup(state, now_utc()); }

enum class CrashLoop { None, Detected };
// On a pending state: counts this start and saves the state at once. Detected when the state is
// still pending with three or more counted starts.
[[nodiscard]] Result<CrashLoop> check_crash_loop(UpdateState& state,
                                                 const std::filesystem::path& state_file);

// A line feed or carriage return in the directory would start a new line, and so a new key, in
// the desktop entry: no escaping of that format covers every line it appears in. Refused.
[[nodiscard]] Result<void> check_desktop_entry_directory(const std::filesystem::path& install_dir);
[[nodiscard]] Result<void> create_desktop_entry(const std::filesystem::path& install_dir);

// $HOME, or "/tmp" when unset or not valid UTF-8.
std::filesystem::path home_dir();

}  // namespace bm
