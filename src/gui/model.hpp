// The progress window's state and what one frame shows, apart from the toolkit: messages from the
// worker change the state; `frame_view` says what to draw and whether the window should close.
// The toolkit glue (window.cpp) only drains the queue into this model and draws the view.
//
//   ProgressWindow window;
//   apply_message(window, SetProgress{1.3f});
//   frame_view(window).percent_text;   // "100%"
#pragma once

#include <optional>
#include <string>

#include "gui/messages.hpp"

namespace bm::gui {

inline constexpr const char* kInitialStatus = "Starting...";

struct ProgressWindow {
  std::string channel;
  std::string status_text = kInitialStatus;
  float progress = 0.0f;  // as sent; clamped only for drawing
  std::optional<std::string> error_text;
  bool finished = false;
};

void apply_message(ProgressWindow& window, const WorkerMessage& message);

// Applies every message waiting in the queue, oldest first, without waiting for more.
void drain(ProgressWindow& window, MessageReceiver& receiver);

enum class CloseWindow { No, Yes };

// One frame, top to bottom: heading, channel line, status, bar with its text, then either the
// error with a Close button or, once finished without error, a request to close.
struct FrameView {
  std::string heading;
  std::string channel_line;
  std::string status_text;
  float bar_fraction = 0.0f;  // 0 to 1
  std::string percent_text;   // "52%"
  std::optional<std::string> error_text;  // shown in red, with the Close button under it
  CloseWindow close = CloseWindow::No;

  friend bool operator==(const FrameView&, const FrameView&) = default;
};

FrameView frame_view(const ProgressWindow& window);

// How many times its logical size (400 x 220 points, 13-pixel font) the toolkit draws the window:
// the monitor's content scale (2 at 192 dpi), less what the window system already scales by itself
// (framebuffer pixels per window unit: 1 on X11, where the window is made larger instead, and the
// output's scale on Wayland). 1 when the window system reports nothing usable.
float toolkit_scale(float content_scale, int window_width, int framebuffer_width);

}  // namespace bm::gui
