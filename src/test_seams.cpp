// The kill points of test builds: BM_KILL_AT is read once, each matching step is counted, and the
// process dies by SIGKILL exactly where a power cut or an `kill -9` could stop it. The pause
// points: BM_PAUSE_AT holds the process at one step until the test lets it go on.
#include "test_seams.hpp"

#ifdef BM_TEST_SEAMS
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bm {
namespace {

struct KillRequest {
  std::string step;
  long count = 1;
};

KillRequest read_request() {
  const char* text = std::getenv("BM_KILL_AT");
  if (text == nullptr) return {};
  std::string_view value(text);
  KillRequest request{std::string(value.substr(0, value.find(':'))), 1};
  if (auto colon = value.find(':'); colon != std::string_view::npos) {
    std::string_view number = value.substr(colon + 1);
    std::from_chars(number.data(), number.data() + number.size(), request.count);
  }
  return request;
}

struct PauseRequest {
  std::string step;
  std::filesystem::path release_file;
};

PauseRequest read_pause_request() {
  const char* text = std::getenv("BM_PAUSE_AT");
  if (text == nullptr) return {};
  std::string_view value(text);
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(value.substr(0, colon)), std::filesystem::path(value.substr(colon + 1))};
}

void wait_for_release(const std::filesystem::path& release_file) {
  std::ofstream(release_file.string() + ".reached").put('\n');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ignored;
  while (!std::filesystem::exists(release_file, ignored) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void pause_point(std::string_view step) {
  static const PauseRequest request = read_pause_request();
  static bool paused = false;
  if (request.step.empty() || step != request.step || paused) return;
  paused = true;
  wait_for_release(request.release_file);
}

void kill_point(std::string_view step) {
  static const KillRequest request = read_request();
  static long reached = 0;
  if (request.step.empty() || step != request.step) return;
  if (++reached == request.count) ::raise(SIGKILL);
}

}  // namespace bm
#endif
