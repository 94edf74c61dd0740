// The progress window's title, from the channel and the build constants.
#pragma once

#include <string>
#include <string_view>

#include "build_info.hpp"

namespace bm::gui {

// "Brindlemar Updater - DEV/0a1b2c3d#42", or "Brindlemar Updater - v0a1b2c3d" on prod.
std::string window_title(const std::string& channel, std::string_view build_id = build::kBuildId,
                         std::string_view build_number = build::kBuildNumber);

}  // namespace bm::gui
