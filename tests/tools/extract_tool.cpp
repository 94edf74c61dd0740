// Test driver: extract_tool ARCHIVE DESTINATION runs one extraction with console logging (the
// BM_LOG filter applies) and prints a failure in the console's "Error: ..." form on standard
// error, exit status 1.
#include <cstdio>
#include <string>

#include "extract.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: extract_tool ARCHIVE DESTINATION\n", stderr);
    return 2;
  }
  bm::log::init_console_logging(false);
  auto result = bm::extract_package(argv[1], argv[2]);
  if (result) return 0;
  std::string text = "Error: " + result.error().report() + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}
