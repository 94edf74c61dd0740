// Runs one stage of the update pipeline on its own, so bench/run can time it against the
// standard tool that does the same job.
//
//   bm_bench sha256 FILE
//   bm_bench extract ARCHIVE DEST
//   bm_bench copy SOURCE DEST
//   bm_bench backup INSTALL_DIR
//   bm_bench download URL DEST SHA256 SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download.hpp"
#include "extract.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"

namespace {

int finish(const bm::Result<void>& result) {
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "sha256" && argc == 3) {
    auto digest = bm::sha256_file_hex(argv[2]);
    if (!digest) return finish(std::unexpected(digest.error()));
    std::printf("%s  %s\n", digest->c_str(), argv[2]);
    return 0;
  }
  if (stage == "extract" && argc == 4) return finish(bm::extract_package(argv[2], argv[3]));
  if (stage == "copy" && argc == 4) return finish(bm::copy_dir_recursive(argv[2], argv[3], bm::PROTECTED_NAMES));
  if (stage == "backup" && argc == 3) return finish(bm::build_backup(argv[2]));
  if (stage == "download" && argc == 6) {
    auto downloaded = bm::download_with_resume(argv[2], argv[3], argv[4],
                                               std::strtoull(argv[5], nullptr, 10), [](double) {});
    if (!downloaded) return finish(std::unexpected(downloaded.error()));
    return finish(bm::verify_file_sha256(*downloaded, argv[4]));
  }
  std::fprintf(stderr, "usage: bm_bench sha256 FILE | extract ARCHIVE DEST | copy SOURCE DEST | "
                       "download URL DEST SHA256 SIZE\n");
  return 2;
}
