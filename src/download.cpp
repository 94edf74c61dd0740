// Placeholder until this module lands: every operation fails clearly.
#include "download.hpp"

namespace bm {

Result<void> verify_file_sha256(const std::filesystem::path&, std::string_view) { return fail("hashing is not available yet"); }
Result<std::string> sha256_file_hex(const std::filesystem::path&) { return fail("hashing is not available yet"); }
std::filesystem::path download_meta_path(const std::filesystem::path& d) { return d; }
std::optional<DownloadMeta> read_download_meta(const std::filesystem::path&) { return std::nullopt; }
Result<void> write_download_meta(const std::filesystem::path&, const DownloadMeta&) { return fail("downloads are not available yet"); }
void remove_download_meta(const std::filesystem::path&) {}
Result<void> download_with_resume(const std::string&, const std::filesystem::path&, std::string_view, std::uint64_t, const ProgressCallback&) {
  return fail("downloads are not available yet");
}
ProgressCallback console_progress(std::string_view, bool) { return [](double) {}; }
}  // namespace bm
