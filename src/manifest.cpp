// Placeholder until this module lands: every operation fails clearly.
#include "manifest.hpp"

namespace bm {

Result<Manifest> parse_manifest(std::string_view) { return fail("reading manifests is not available yet"); }
std::string serialize_manifest(const Manifest&) { return {}; }
std::optional<FileInfo> select_package(const Manifest&, std::string_view) { return std::nullopt; }
bool is_plain_relative_path(std::string_view) { return false; }
bool is_player_package_url(std::string_view) { return false; }
std::string download_base_url(std::string_view) { return {}; }
std::string manifest_url(std::string_view) { return {}; }
Result<Manifest> fetch_manifest(const std::string&) { return fail("fetching manifests is not available yet"); }
}  // namespace bm
