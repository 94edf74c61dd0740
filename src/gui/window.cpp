// The progress window's toolkit glue: a GLFW window with an OpenGL 3 context, Dear ImGui drawing
// one full-window panel every frame from the window model (gui/model.hpp) at the monitor's content
// scale (fonts and sizes made larger, never the text stretched), and the update worker
// started on its own detached thread once the window exists. Everything here runs on the main
// thread; the worker is reached only through the message queue and the cancel flag.
#include "gui/window.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "gui/font.hpp"
#include "gui/messages.hpp"
#include "gui/model.hpp"
#include "gui/worker.hpp"

namespace bm::gui {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 220;
constexpr double kFrameInterval = 0.05;  // seconds; the window redraws without any wake-up
constexpr float kMinimumBarWidth = 96.0f;
const ImVec4 kErrorColour{1.0f, 0.0f, 0.0f, 1.0f};
constexpr const char* kGlslVersion = "#version 130";  // matches the OpenGL 3.0 context

// GLFW reports its failures only through this callback; the last one becomes our error text
// ("X11: The DISPLAY environment variable is missing").
std::string& last_toolkit_error() {
  static std::string text;
  return text;
}

void remember_toolkit_error(int, const char* description) {
  last_toolkit_error() = description != nullptr ? description : "";
}

std::unexpected<Error> toolkit_failure(const char* fallback) {
  const std::string& text = last_toolkit_error();
  return fail(text.empty() ? std::string(fallback) : text);
}

// Owns GLFW's global state; ends it after everything built on it is gone.
struct GlfwLibrary {
  GlfwLibrary() = default;
  GlfwLibrary(const GlfwLibrary&) = delete;
  GlfwLibrary& operator=(const GlfwLibrary&) = delete;
  ~GlfwLibrary() { glfwTerminate(); }
};

struct WindowDeleter {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// A fixed window of 400 x 220 logical points: on X11 GLFW makes it larger by the monitor's content
// scale (800 x 440 pixels at 192 dpi), and the size it got is the only size it may take. The title
// is also the X11 class and instance name (GLFW's default).
Result<WindowHandle> open_window(const std::string& title) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  WindowHandle window(glfwCreateWindow(kWidth, kHeight, title.c_str(), nullptr, nullptr));
  if (!window) return toolkit_failure("Failed to create the window");
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window.get(), &width, &height);
  glfwSetWindowSizeLimits(window.get(), width, height, width, height);
  glfwMakeContextCurrent(window.get());
  return window;
}

// The toolkit's scale for this window (see toolkit_scale in gui/model.hpp).
float window_scale(GLFWwindow* window) {
  float content_scale = 1.0f;
  glfwGetWindowContentScale(window, &content_scale, nullptr);
  int window_width = 0;
  int framebuffer_width = 0;
  glfwGetWindowSize(window, &window_width, nullptr);
  glfwGetFramebufferSize(window, &framebuffer_width, nullptr);
  return toolkit_scale(content_scale, window_width, framebuffer_width);
}

// Dear ImGui's context and its two backends, torn down in reverse order.
class ImGuiSession {
 public:
  ImGuiSession() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // Nothing is stored between runs: no layout file, no log file.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  ~ImGuiSession() {
    if (renderer_ready_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_ready_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }

  // The default font with the arrow, and every size of the default style, at the window's scale.
  void scale_to(float scale) {
    load_fonts(scale);
    ImGui::GetStyle().ScaleAllSizes(scale);
  }

  Result<void> attach(GLFWwindow* window) {
    platform_ready_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!platform_ready_) return fail("Failed to set up the GUI toolkit for the window");
    renderer_ready_ = ImGui_ImplOpenGL3_Init(kGlslVersion);
    if (!renderer_ready_) return fail("Failed to set up the OpenGL renderer");
    return {};
  }

 private:
  bool platform_ready_ = false;
  bool renderer_ready_ = false;
};

// Extra space of `points` (logical, times the window's scale) on top of the toolkit's own gap
// between two items (the dummy item that makes the space gets that gap too, so it is taken off).
void vertical_space(float points, float scale) {
  ImGui::Dummy(ImVec2(0.0f, points * scale - ImGui::GetStyle().ItemSpacing.y));
}

// A label as the toolkit lays it out by default.
void label(const std::string& text) {
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
}

// The error is wrapped at the panel's edge: a cause chain is usually wider than the window, and the
// player needs all of it.
void wrapped_label(const std::string& text) {
  ImGui::PushTextWrapPos(0.0f);
  label(text);
  ImGui::PopTextWrapPos();
}

// Returns whether the panel asks the window to close (finished, or the Close button clicked).
CloseWindow draw_panel(const FrameView& view, float scale) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##progress", nullptr, kPanelFlags);
  vertical_space(20.0f, scale);
  label(view.heading);
  label(view.channel_line);
  vertical_space(15.0f, scale);
  vertical_space(5.0f, scale);
  label(view.status_text);
  vertical_space(10.0f, scale);
  float bar_width = std::max(ImGui::GetContentRegionAvail().x, kMinimumBarWidth * scale);
  ImGui::ProgressBar(view.bar_fraction, ImVec2(bar_width, 0.0f), view.percent_text.c_str());
  vertical_space(15.0f, scale);
  CloseWindow close = view.close;
  if (view.error_text) {
    ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
    wrapped_label(*view.error_text);
    ImGui::PopStyleColor();
    vertical_space(10.0f, scale);
    if (ImGui::Button("Close")) close = CloseWindow::Yes;
  }
  ImGui::End();
  return close;
}

CloseWindow draw_frame(GLFWwindow* window, const FrameView& view, float scale) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  CloseWindow close = draw_panel(view, scale);
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  return close;
}

// The worker gets its own copies and a share of the flag, so it may outlive this window.
void start_worker(const std::string& channel, const std::filesystem::path& install_dir,
                  MessageSender sender, const std::shared_ptr<CancelFlag>& cancel_flag,
                  ProgressWindow& window) {
  try {
    std::thread(run_worker_thread, channel, install_dir, std::move(sender),
                std::shared_ptr<const CancelFlag>(cancel_flag))
        .detach();
  } catch (const std::system_error& error) {
    apply_message(window, ShowError{std::string("Failed to start the update worker: ") + error.what()});
  }
}

// One frame every 50 ms, sooner when the window system has events for us.
void run_event_loop(GLFWwindow* glfw_window, float scale, ProgressWindow& window,
                    MessageReceiver& receiver) {
  while (!glfwWindowShouldClose(glfw_window)) {
    drain(window, receiver);
    if (draw_frame(glfw_window, frame_view(window), scale) == CloseWindow::Yes) {
      glfwSetWindowShouldClose(glfw_window, GLFW_TRUE);
    }
    glfwWaitEventsTimeout(kFrameInterval);
  }
}

}  // namespace

Result<void> run_progress_window(const std::string& title, const std::string& channel,
                                 const std::filesystem::path& install_dir) {
  glfwSetErrorCallback(remember_toolkit_error);
  if (glfwInit() != GLFW_TRUE) return toolkit_failure("Failed to initialise the window system");
  GlfwLibrary library;
  auto glfw_window = open_window(title);
  if (!glfw_window) return std::unexpected(glfw_window.error());
  ImGuiSession imgui;
  float scale = window_scale(glfw_window->get());
  imgui.scale_to(scale);
  if (auto attached = imgui.attach(glfw_window->get()); !attached) return attached;

  auto [sender, receiver] = make_message_queue();
  auto cancel_flag = std::make_shared<CancelFlag>(false);
  ProgressWindow window;
  window.channel = channel;
  start_worker(channel, install_dir, std::move(sender), cancel_flag, window);
  run_event_loop(glfw_window->get(), scale, window, receiver);
  // The exit hook: whatever the worker is doing, it stops at its next cancel check.
  cancel_flag->store(true);
  return {};
}

}  // namespace bm::gui
