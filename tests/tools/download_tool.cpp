// Test driver: runs one download_with_resume against a real server, with console logging.
//
//   download_tool URL DESTINATION SHA256 SIZE
//
// Prints "progress {}" for every progress call, then on success "sha256 {}" with the digest the
// download computed and "done", on standard output (log lines go there too); on failure prints the error's console report on standard error and exits 1.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "download.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: download_tool URL DESTINATION SHA256 SIZE\n");
    return 2;
  }
  std::string_view size_text = argv[4];
  std::uint64_t size = 0;
  auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (error != std::errc() || end != size_text.data() + size_text.size()) {
    fmt::print(stderr, "bad size: {}\n", size_text);
    return 2;
  }
  bm::log::init_console_logging(false);
  auto progress = [](double fraction) {
    fmt::print("progress {}\n", fraction);
    std::fflush(stdout);
  };
  auto result = bm::download_with_resume(argv[1], argv[2], argv[3], size, progress);
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().report());
    return 1;
  }
  fmt::print("sha256 {}\ndone\n", result->sha256);
  return 0;
}
