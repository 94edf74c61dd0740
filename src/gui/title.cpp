// The window title: the channel in upper case (ASCII letters only) with the build, or the bare
// build on prod.
#include "gui/title.hpp"
#include "ascii.hpp"

#include <fmt/format.h>

namespace bm::gui {

std::string window_title(const std::string& channel, std::string_view build_id,
                         std::string_view build_number) {
  if (channel == "prod") return fmt::format("Brindlemar Updater - v{}", build_id);
  return fmt::format("Brindlemar Updater - {}/{}#{}", ascii::uppercase(channel), build_id, build_number);
}

}  // namespace bm::gui
