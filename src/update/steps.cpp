// Placeholder until this module lands: every operation fails clearly.
#include "update/steps.hpp"

namespace bm {

Result<InstalledVersion> read_installed_version(const std::filesystem::path&, std::string_view) {
  return fail("reading the installed version is not available yet");
}
Result<ChosenPackage> choose_package(const Manifest&, std::string_view) {
  return fail("choosing a package is not available yet");
}
Result<void> record_download_start(UpdateState&, const std::filesystem::path&, const std::string&,
                                   const std::string&) {
  return fail("recording the download is not available yet");
}
Result<void> take_backup(const std::filesystem::path&) { return fail("backups are not available yet"); }
Result<void> update_asset_bundle(const Manifest&, const std::string&, const std::filesystem::path&,
                                 std::string_view, const AssetBundleHooks&) {
  return fail("the asset bundle update is not available yet");
}

}  // namespace bm
