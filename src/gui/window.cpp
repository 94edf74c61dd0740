// Placeholder until the progress window lands.
#include "gui/window.hpp"

namespace bm::gui {

Result<void> run_progress_window(const std::string&, const std::string&, const std::filesystem::path&) {
  return fail("the progress window is not available yet");
}

}  // namespace bm::gui
