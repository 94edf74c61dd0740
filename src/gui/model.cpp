// The window model: how each worker message changes the window's state, and the frame drawn from it.
#include "gui/model.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "build_info.hpp"

namespace bm::gui {

namespace {

struct Applier {
  ProgressWindow& window;
  void operator()(const SetStatus& message) const { window.status_text = message.text; }
  void operator()(const SetProgress& message) const { window.progress = message.fraction; }
  void operator()(const ShowError& message) const {
    window.error_text = message.text;
    window.finished = true;
  }
  void operator()(const Finished&) const { window.finished = true; }
  void operator()(const Launching&) const {
    window.status_text = fmt::format("Launching {}...", build::kProductName);
  }
};

// A value outside 0..1 (or not a number) must never break the bar: it is drawn clamped.
float clamped_fraction(float progress) {
  if (!(progress > 0.0f)) return 0.0f;
  return std::min(progress, 1.0f);
}

// Single precision on purpose: 0.52f * 100.0f rounds to exactly 52, the milestone the worker means,
// where the same product in double precision would be cut to 51.
std::string percent_text(float fraction) {
  float percent = fraction * 100.0f;
  return fmt::format("{}%", static_cast<int>(percent));
}

}  // namespace

void apply_message(ProgressWindow& window, const WorkerMessage& message) {
  std::visit(Applier{window}, message);
}

void drain(ProgressWindow& window, MessageReceiver& receiver) {
  while (auto message = receiver.try_receive()) apply_message(window, *message);
}

FrameView frame_view(const ProgressWindow& window) {
  FrameView view;
  view.heading = std::string(build::kProductName);
  view.channel_line = fmt::format("Channel: {}", window.channel);
  view.status_text = window.status_text;
  view.bar_fraction = clamped_fraction(window.progress);
  view.percent_text = percent_text(view.bar_fraction);
  view.error_text = window.error_text;
  // An error keeps the window open until the user closes it, even after Finished.
  if (!window.error_text && window.finished) view.close = CloseWindow::Yes;
  return view;
}

float toolkit_scale(float content_scale, int window_width, int framebuffer_width) {
  if (!(content_scale > 0.0f) || window_width <= 0 || framebuffer_width <= 0) return 1.0f;
  float pixels_per_unit = float(framebuffer_width) / float(window_width);
  return content_scale / pixels_per_unit;
}

}  // namespace bm::gui
