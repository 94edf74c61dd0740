// Test driver: patch_tool OLD PATCH OUT SEGMENT_BYTES MARGIN_BYTES SIZE rebuilds a file from its
// old version and a patch as the updater does, prints the SHA-256 of what it wrote, and prints a
// failure in the console's "Error: ..." form on standard error, exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "delta/patch.hpp"
#include "fs_util.hpp"

namespace {

bm::Result<std::string> run(char** argv) {
  bm::FileDescriptor old_file(::open(argv[1], O_RDONLY | O_CLOEXEC));
  bm::FileDescriptor patch(::open(argv[2], O_RDONLY | O_CLOEXEC));
  bm::FileDescriptor out(::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!old_file.valid() || !patch.valid() || !out.valid()) return bm::fail("cannot open the files");
  bm::delta::PatchParameters parameters{std::stoull(argv[4]), std::stoull(argv[5])};
  std::vector<char> buffer(64 << 10);
  bm::delta::PatchSource source = [&]() -> bm::Result<std::span<const char>> {
    ssize_t n = ::read(patch.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(bm::errno_error(errno));
    return std::span<const char>(buffer.data(), std::size_t(n));
  };
  return bm::delta::apply_patch(old_file.get(), parameters, source, out.get(), std::stoull(argv[6]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: patch_tool OLD PATCH OUT SEGMENT_BYTES MARGIN_BYTES SIZE\n", stderr);
    return 2;
  }
  auto digest = run(argv);
  if (digest) {
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  std::string text = "Error: " + digest.error().report() + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}
