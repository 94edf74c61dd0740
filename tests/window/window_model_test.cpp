/*
 * Checks the progress window's model without drawing a window: worker messages are applied to a
 * ProgressWindow with apply_message, and frame_view turns it into the FrameView one frame would
 * draw. Progress is stored raw and clamped only in frame_view, while an error keeps the window
 * open even after Finished. The message queue is checked for in-order draining and for keeping
 * each sender thread's order, alongside the toolkit scale, the font's arrow glyph, and the window
 * title.
 */
#include "gui/model.hpp"
#include "gui/title.hpp"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/font.hpp"

namespace bm::gui {
namespace {

using Messages = std::vector<WorkerMessage>;

// What the window shows after the worker's messages, as one frame would draw it.
TEST(WindowModelTest, MessageSequencesGiveTheFrame) {
  // NaN checks that a value that is neither above one nor below zero still ends up as an empty
  // bar.
  const float kNotANumber = std::numeric_limits<float>::quiet_NaN();
  struct {
    const char* name;
    Messages messages;
    const char* status;
    float bar;
    const char* percent;
    std::optional<std::string> error;
    CloseWindow close;
  } cases[] = {
      {"first frame", {}, "Starting...", 0.0f, "0%", {}, CloseWindow::No},
      {"checking", {SetStatus{"Checking for updates..."}, SetProgress{0.05f}},
       "Checking for updates...", 0.05f, "5%", {}, CloseWindow::No},
      {"verifying milestone", {SetProgress{0.52f}}, "Starting...", 0.52f, "52%", {}, CloseWindow::No},
      {"backup milestone", {SetProgress{0.55f}}, "Starting...", 0.55f, "55%", {}, CloseWindow::No},
      {"install milestone", {SetProgress{0.6f}}, "Starting...", 0.6f, "60%", {}, CloseWindow::No},
      {"assets current", {SetProgress{0.85f}}, "Starting...", 0.85f, "85%", {}, CloseWindow::No},
      {"finalizing", {SetProgress{0.9f}}, "Starting...", 0.9f, "90%", {}, CloseWindow::No},
      {"half a download", {SetProgress{static_cast<float>(0.1 + 0.4 * 0.5)}}, "Starting...", 0.3f,
       "30%", {}, CloseWindow::No},
      {"above one", {SetProgress{1.3f}}, "Starting...", 1.0f, "100%", {}, CloseWindow::No},
      {"below zero", {SetProgress{-0.2f}}, "Starting...", 0.0f, "0%", {}, CloseWindow::No},
      {"not a number", {SetProgress{kNotANumber}}, "Starting...", 0.0f, "0%", {}, CloseWindow::No},
      {"only the last status and progress count",
       {SetStatus{"Downloading..."}, SetProgress{0.2f}, SetStatus{"Verifying..."}, SetProgress{0.52f}},
       "Verifying...", 0.52f, "52%", {}, CloseWindow::No},
      {"launching", {SetProgress{1.0f}, SetStatus{"Update complete!"}, Launching{}},
       "Launching Brindlemar...", 1.0f, "100%", {}, CloseWindow::No},
      {"launching then finished", {Launching{}, Finished{}}, "Launching Brindlemar...", 0.0f, "0%", {},
       CloseWindow::Yes},
      {"error after progress", {SetStatus{"Installing..."}, SetProgress{0.6f}, ShowError{"boom: cause"}},
       "Installing...", 0.6f, "60%", "boom: cause", CloseWindow::No},
      {"error then finished stays open", {ShowError{"boom"}, Finished{}}, "Starting...", 0.0f, "0%",
       "boom", CloseWindow::No},
      {"finished then error stays open", {Finished{}, ShowError{"boom"}}, "Starting...", 0.0f, "0%",
       "boom", CloseWindow::No},
      {"a later error replaces the earlier", {ShowError{"first"}, ShowError{"second"}}, "Starting...",
       0.0f, "0%", "second", CloseWindow::No},
      {"status after an error still shows", {ShowError{"boom"}, SetStatus{"later"}}, "later", 0.0f,
       "0%", "boom", CloseWindow::No},
  };
  // Each row starts from a fresh window on channel "gmt", so only its own messages shape the
  // frame.
  for (const auto& row : cases) {
    ProgressWindow window;
    window.channel = "gmt";
    for (const auto& message : row.messages) apply_message(window, message);
    // Heading and channel line are the same for every row; the channel line is built from the
    // window's channel.
    FrameView expected{.heading = "Brindlemar",
                       .channel_line = "Channel: gmt",
                       .status_text = row.status,
                       .bar_fraction = row.bar,
                       .percent_text = row.percent,
                       .error_text = row.error,
                       .close = row.close};
    EXPECT_EQ(frame_view(window), expected) << row.name;
  }
}

// A value of 1.3 stays in the window and becomes 1.0 only in the frame, so the stored progress can
// be out of range.
TEST(WindowModelTest, ProgressIsStoredAsSentAndClampedOnlyWhenDrawn) {
  ProgressWindow window;
  apply_message(window, SetProgress{1.3f});
  EXPECT_EQ(window.progress, 1.3f);
  EXPECT_EQ(frame_view(window).bar_fraction, 1.0f);
}

// The content scale is used when the framebuffer is as wide as the window; when the framebuffer is
// twice the window width, or the scale or widths are zero, the toolkit scale is 1.0.
TEST(WindowModelTest, ToolkitScaleFollowsTheContentScale) {
  struct {
    float content_scale;
    int window_width;
    int framebuffer_width;
    float scale;
  } cases[] = {
      {1.0f, 400, 400, 1.0f},
      {2.0f, 800, 800, 2.0f},    // X11 at 192 dpi: the window itself is 800 pixels wide
      {1.25f, 500, 500, 1.25f},
      {2.0f, 400, 800, 1.0f},    // Wayland: the window system already doubles every pixel
      {0.0f, 400, 400, 1.0f},    // nothing usable reported
      {2.0f, 0, 0, 1.0f},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(toolkit_scale(row.content_scale, row.window_width, row.framebuffer_width), row.scale)
        << row.content_scale << " " << row.window_width << " " << row.framebuffer_width;
  }
}

// The status "Updating 0.0.0 → 1.0.0" needs the arrow, which the toolkit's default font lacks.
TEST(WindowFontTest, DefaultFontGainsTheArrowAtEveryScale) {
  // Font size follows the scale, giving 13 and 26 pixels for these two scales.
  for (float scale : {1.0f, 2.0f}) {
    ImGuiContext* context = ImGui::CreateContext();
    load_fonts(scale);
    ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
    // The atlas is built before the glyph lookups, which the checks below rely on.
    ASSERT_TRUE(fonts.Build());
    ImFont& font = *fonts.Fonts[0];
    EXPECT_EQ(font.FontSize, 13.0f * scale);
    EXPECT_NE(font.FindGlyphNoFallback(ImWchar(kArrowCharacter)), nullptr) << scale;
    // Checking 'U' shows the arrow is added alongside the default glyphs rather than in their
    // place.
    EXPECT_NE(font.FindGlyphNoFallback(ImWchar('U')), nullptr) << scale;
    // Each scale gets its own context, so the second pass does not reuse the first one's atlas.
    ImGui::DestroyContext(context);
  }
}

TEST(MessageQueueTest, DrainAppliesEverythingWaitingInOrder) {
  auto [sender, receiver] = make_message_queue();
  ProgressWindow window;
  sender.send(SetStatus{"Downloading..."});
  sender.send(SetProgress{0.3f});
  sender.send(ShowError{"Package verification failed: digest mismatch"});
  // drain applies every waiting message in send order and leaves the queue empty.
  drain(window, receiver);
  EXPECT_EQ(window.status_text, "Downloading...");
  EXPECT_EQ(window.progress, 0.3f);
  EXPECT_EQ(window.error_text, "Package verification failed: digest mismatch");
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(MessageQueueTest, SendersOnOtherThreadsKeepTheirOwnOrder) {
  auto [sender, receiver] = make_message_queue();
  constexpr int kPerSender = 1000;
  // Each thread captures its own copy of the sender, so both send into one queue at once.
  std::thread progress_sender([own = sender] {
    for (int i = 0; i < kPerSender; ++i) own.send(SetProgress{static_cast<float>(i)});
  });
  std::thread status_sender([own = sender] {
    for (int i = 0; i < kPerSender; ++i) own.send(SetStatus{std::to_string(i)});
  });
  progress_sender.join();
  status_sender.join();
  int next_progress = 0;
  int next_status = 0;
  // Both threads are joined first, so every one of the 2000 messages is queued before reading
  // starts.
  while (auto message = receiver.try_receive()) {
    if (auto* progress = std::get_if<SetProgress>(&*message)) {
      EXPECT_EQ(progress->fraction, static_cast<float>(next_progress++));
    } else {
      // Any message that is not SetProgress must be SetStatus, since std::get throws on any other
      // alternative.
      EXPECT_EQ(std::get<SetStatus>(*message).text, std::to_string(next_status++));
    }
  }
  EXPECT_EQ(next_progress, kPerSender);
  EXPECT_EQ(next_status, kPerSender);
}

TEST(WindowTitleTest, ChannelInUpperCaseExceptOnProd) {
  EXPECT_EQ(window_title("prod", "0a1b2c3d", "42"), "Brindlemar Updater - v0a1b2c3d");
  EXPECT_EQ(window_title("gmt", "0a1b2c3d", "42"), "Brindlemar Updater - GMT/0a1b2c3d#42");
  EXPECT_EQ(window_title("dev", "0a1b2c3d", "42"), "Brindlemar Updater - DEV/0a1b2c3d#42");
  // "Prod" gets the channel form, so only the exact lower-case "prod" gives the short title.
  EXPECT_EQ(window_title("Prod", "0a1b2c3d", "42"), "Brindlemar Updater - PROD/0a1b2c3d#42");
}

}  // namespace
}  // namespace bm::gui
