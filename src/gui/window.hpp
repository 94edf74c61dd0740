// The progress window of window mode: a fixed 400 x 220 window fed by the update worker's
// messages; it closes itself when the worker has finished.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace bm::gui {

// Runs on the calling (main) thread until the window closes; the error is the toolkit's.
[[nodiscard]] Result<void> run_progress_window(const std::string& title, const std::string& channel,
                                               const std::filesystem::path& install_dir);

}  // namespace bm::gui
