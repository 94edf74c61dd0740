// Log events: a level, the emitting module's target and a formatted message. One destination per
// run (standard output in console mode, updater.log in window mode), chosen once before the first
// event; events before that, or without a destination, are discarded. Lines are written whole
// under the destination's lock, so the window's two threads never interleave.
//
//   log::info(log::kMain, "Updating: {} -> {}", installed, remote);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "timestamp.hpp"

namespace bm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Targets of the modules; the filter matches them, the line never shows them.
inline constexpr std::string_view kMain = "bm_updater";
inline constexpr std::string_view kGui = "bm_updater::gui";
inline constexpr std::string_view kDownload = "bm_updater::download";
inline constexpr std::string_view kExtract = "bm_updater::extract";
inline constexpr std::string_view kManifest = "bm_updater::manifest";
inline constexpr std::string_view kSelfUpdate = "bm_updater::self_update";
inline constexpr std::string_view kPlatform = "bm_updater::platform::linux";

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "BM_LOG";

// A list of directives: "info", "bm_updater::download=debug,warn". The most specific target wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter from_environment();  // BM_LOG, or "info" when unset or invalid
  bool allows(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_level_;  // none: targets without a directive log nothing
  std::vector<std::pair<std::string, Level>> targets_;
};

// Destination standard output; "warn" when quiet, otherwise the environment's filter.
// Colour unless NO_COLOR is set and not empty.
void init_console_logging(bool quiet);
// Destination updater.log in the installation directory, emptied; false when it cannot be opened.
bool init_file_logging(const std::filesystem::path& install_dir);
// Back to no destination (tests).
void reset_logging();

// The written line, without colour: "2025-03-01T10:00:00.123456Z  INFO Checking for updates...\n".
std::string format_line(std::optional<Timestamp> time, Level level, std::string_view message,
                        bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}

}  // namespace bm::log
