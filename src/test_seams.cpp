// The kill points of test builds: BM_KILL_AT is read once, each matching step is counted, and the
// process dies by SIGKILL exactly where a power cut or an `kill -9` could stop it.
#include "test_seams.hpp"

#ifdef BM_TEST_SEAMS
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string>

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

}  // namespace

void kill_point(std::string_view step) {
  static const KillRequest request = read_request();
  static long reached = 0;
  if (request.step.empty() || step != request.step) return;
  if (++reached == request.count) ::raise(SIGKILL);
}

}  // namespace bm
#endif
