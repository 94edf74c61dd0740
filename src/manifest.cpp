// The channel manifest: strict reading of the two records, the local copy's text in declared key
// order, the package choice, the per-channel addresses and the fetch (one GET, body capped at
// 10 MiB while it arrives, the whole request within the stall window).
#include "manifest.hpp"

#include <algorithm>
#include <cstdlib>

#include "ascii.hpp"
#include "build_info.hpp"
#include "http.hpp"
#include "json_strict.hpp"
#include "utf8.hpp"

namespace bm {
namespace {

using json::Json;
using json::OrderedJson;

// The cap on the manifest body is 10 × 1024 × 1024 = 10,485,760 bytes, and append_capped enforces
// it chunk by chunk rather than after the download.
constexpr std::size_t kManifestBodyLimit = 10 * 1024 * 1024;

// All four members are required. The && chain stops at the first take that fails, so only the
// first missing or mistyped field is reported, and the FieldReader keeps that error for the return
// below.
Result<DeltaInfo> read_delta_info(const Json& object) {
  if (auto is_object = json::expect_object(object, "a delta object"); !is_object) {
    return std::unexpected(is_object.error());
  }
  DeltaInfo delta;
  json::FieldReader in;
  bool read = in.take(json::required_string(object, "from_version"), delta.from_version) &&
              in.take(json::required_string(object, "url"), delta.url) &&
              in.take(json::required_string(object, "sha256"), delta.sha256) &&
              in.take(json::required_u64(object, "size_bytes"), delta.size_bytes);
  if (!read) return std::unexpected(std::move(*in.error));
  return delta;
}

// Absent or null: no deltas, as in every manifest before they existed.
Result<std::vector<DeltaInfo>> read_deltas(const Json& file) {
  auto found = file.find("deltas");
  if (found == file.end() || found->is_null()) return std::vector<DeltaInfo>{};
  // Any other type, even an object or a string, fails the whole file entry and with it the
  // manifest.
  if (!found->is_array()) {
    return fail("invalid type for field `deltas`: {}, expected an array", found->type_name());
  }
  std::vector<DeltaInfo> deltas;
  // One bad delta fails the whole list, so no partial list is ever returned.
  for (const Json& element : *found) {
    auto delta = read_delta_info(element);
    if (!delta) return std::unexpected(std::move(delta.error()));
    deltas.push_back(std::move(*delta));
  }
  return deltas;
}

Result<FileInfo> read_file_info(const Json& object) {
  if (auto is_object = json::expect_object(object, "a file entry object"); !is_object) {
    return std::unexpected(is_object.error());
  }
  FileInfo file;
  json::FieldReader in;
  // Fields are read in this order and the first failure wins; platform is the only required
  // member, and the optionals stay empty when missing.
  bool read = in.take(json::required_string(object, "platform"), file.platform) &&
              // Missing means available; null is not a boolean and is refused.
              (!object.contains("available") ||
               in.take(json::required_bool(object, "available"), file.available)) &&
              in.take(json::optional_string(object, "url"), file.url) &&
              in.take(json::optional_string(object, "sha256"), file.sha256) &&
              in.take(json::optional_u64(object, "size_bytes"), file.size_bytes) &&
              in.take(json::optional_u64(object, "unpacked_size_bytes"), file.unpacked_size_bytes) &&
              in.take(read_deltas(object), file.deltas);
  if (!read) return std::unexpected(std::move(*in.error));
  return file;
}

// Unlike `deltas`, `files` must be present and must not be null; an empty array is accepted and
// leaves select_package with nothing to choose.
Result<std::vector<FileInfo>> read_files(const Json& manifest) {
  auto found = manifest.find("files");
  if (found == manifest.end()) return fail("missing field `files`");
  if (!found->is_array()) {
    return fail("invalid type for field `files`: {}, expected an array", found->type_name());
  }
  std::vector<FileInfo> files;
  for (const Json& element : *found) {
    auto file = read_file_info(element);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

// Rebuilds a file entry in the order the reader takes it. `available` is always written, even when
// true, while the optionals and `deltas` are written only when set; an omitted `deltas` reads back
// as an empty list, so parsing the output gives an equal record.
OrderedJson file_info_json(const FileInfo& file) {
  OrderedJson object = {{"platform", file.platform}, {"available", file.available}};
  if (file.url) object["url"] = *file.url;
  if (file.sha256) object["sha256"] = *file.sha256;
  if (file.size_bytes) object["size_bytes"] = *file.size_bytes;
  if (file.unpacked_size_bytes) object["unpacked_size_bytes"] = *file.unpacked_size_bytes;
  if (file.deltas.empty()) return object;
  OrderedJson deltas = OrderedJson::array();
  for (const DeltaInfo& delta : file.deltas) {
    deltas.push_back({{"from_version", delta.from_version},
                      {"url", delta.url},
                      {"sha256", delta.sha256},
                      {"size_bytes", delta.size_bytes}});
  }
  object["deltas"] = std::move(deltas);
  return object;
}

// The test ignores case, so a header of "Text/Plain; charset=utf-8" counts as text.
bool is_text_media_type(std::string_view content_type) {
  return ascii::starts_with_ignoring_case(content_type, "text/");
}

// The body as text: invalid UTF-8 bytes become "?" in a text/ body and refuse any other.
Result<std::string> body_text(std::string body, std::string_view content_type) {
  // Valid UTF-8 passes unchanged whatever the declared type, a missing one included.
  if (utf8::is_valid(body)) return body;
  if (is_text_media_type(content_type)) return utf8::replace_invalid(body, utf8::Replacement::QuestionMarkPerByte);
  return fail_with("Failed to read response body", Error("response body is not valid UTF-8"));
}

// Checked before appending, and the buffer never grows past the limit, so no more than 10 MiB is
// ever held however long the body is.
Result<void> append_capped(std::string& body, std::span<const char> chunk) {
  // The limit is compared by subtraction because body.size() never exceeds the limit, so the right
  // side cannot wrap. Example: with 10,485,000 bytes held there is room for 760 more, so a
  // 1,000-byte chunk is refused and nothing is appended.
  if (chunk.size() > kManifestBodyLimit - body.size()) {
    return fail_with("Failed to read response body",
                     Error(fmt::format("response body is larger than {} bytes", kManifestBodyLimit)));
  }
  std::size_t needed = body.size() + chunk.size();
  // Capacity doubles as the body grows but is clamped to the limit: with 6 MiB reserved and a
  // chunk that needs 7 MiB, 10 MiB is reserved rather than 12.
  if (needed > body.capacity()) {
    body.reserve(std::min(kManifestBodyLimit, std::max(needed, 2 * body.capacity())));
  }
  body.append(chunk.data(), chunk.size());
  return {};
}

Result<std::string> fetch_text(const std::string& url) {
  std::string body;
  std::string content_type;
  http::ResponseHandler handler{
      .on_head = [&](const http::ResponseHead& head) -> Result<void> {
        content_type = head.content_type;
        return {};
      },
      .on_body = [&](std::span<const char> chunk) { return append_capped(body, chunk); }};
  // The manifest is small: however steadily it trickles, a fetch that outlasts the stall window
  // (60 seconds) as a whole is given up.
  http::GetOptions options{.range_start = std::nullopt, .deadline = http::stall_window()};
  auto fetched = http::get(url, options, handler, {"HTTP request failed", "Failed to read response body"});
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body_text(std::move(body), content_type);
}

}  // namespace

// The text goes through a strict parse, then the object check, then the members in a fixed order,
// and the first missing or mistyped member ends the parse. version, channel, build_number,
// published_at and files are required; the asset fields and signature may be absent.
Result<Manifest> parse_manifest(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const Json& object = *document;
  if (auto is_object = json::expect_object(object, "a manifest object"); !is_object) {
    return std::unexpected(is_object.error());
  }
  Manifest manifest;
  json::FieldReader in;
  bool read = in.take(json::required_string(object, "version"), manifest.version) &&
              in.take(json::required_string(object, "channel"), manifest.channel) &&
              in.take(json::required_u64(object, "build_number"), manifest.build_number) &&
              in.take(json::required_string(object, "published_at"), manifest.published_at) &&
              in.take(read_files(object), manifest.files) &&
              in.take(json::optional_string(object, "asset_url"), manifest.asset_url) &&
              in.take(json::optional_string(object, "asset_sha256"), manifest.asset_sha256) &&
              in.take(json::optional_u64(object, "asset_size_bytes"), manifest.asset_size_bytes) &&
              in.take(json::optional_string(object, "signature"), manifest.signature);
  if (!read) return std::unexpected(std::move(*in.error));
  return manifest;
}

// Members are written in the order parse_manifest reads them, and each optional only when it is
// set; a member of the source document that Manifest has no field for is not written.
std::string serialize_manifest(const Manifest& manifest) {
  OrderedJson files = OrderedJson::array();
  for (const FileInfo& file : manifest.files) files.push_back(file_info_json(file));
  OrderedJson object = {{"version", manifest.version},
                        {"channel", manifest.channel},
                        {"build_number", manifest.build_number},
                        {"published_at", manifest.published_at},
                        {"files", std::move(files)}};
  if (manifest.asset_url) object["asset_url"] = *manifest.asset_url;
  if (manifest.asset_sha256) object["asset_sha256"] = *manifest.asset_sha256;
  if (manifest.asset_size_bytes) object["asset_size_bytes"] = *manifest.asset_size_bytes;
  if (manifest.signature) object["signature"] = *manifest.signature;
  return json::pretty(object);
}

// File order decides. An unavailable or url-less entry is skipped, so a later entry for the same
// platform can still be chosen.
std::optional<FileInfo> select_package(const Manifest& manifest, std::string_view platform) {
  for (const FileInfo& file : manifest.files) {
    if (file.platform == platform && file.available && file.url) return file;
  }
  return std::nullopt;
}

// Walks the segments between slashes. "a/b.zip" passes, while "a//b", "./a", "a/../b", a trailing
// slash and the empty string each reach an empty, "." or ".." segment and are refused.
bool is_plain_relative_path(std::string_view url) {
  if (url.starts_with('/')) return false;
  for (;;) {
    auto slash = url.find('/');
    std::string_view segment = url.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    url.remove_prefix(slash + 1);
  }
}

bool is_player_package_url(std::string_view url) {
  auto has = [&](std::string_view part) { return url.find(part) != std::string_view::npos; };
  // These are plain substring tests over the whole url, host and query included, with no case
  // folding.
  return has("brindlemar-") && !has("zodizidu") && !has("gm");
}

std::string download_base_url(std::string_view channel) {
  std::string label = channel == "prod" ? "asset" : fmt::format("asset{}", channel);
  return fmt::format("https://{}.{}", label, update_domain());
}

std::string manifest_url(std::string_view channel) {
  return download_base_url(channel) + "/manifest.json";
}

Result<FetchedManifest> fetch_manifest(const std::string& url) {
  // Fetch errors pass through as they are; only a parse error gets the "Failed to parse manifest
  // JSON" context. The fetched text is returned unchanged beside the record.
  auto text = fetch_text(url);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = with_context(parse_manifest(*text), "Failed to parse manifest JSON");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return FetchedManifest{std::move(*manifest), std::move(*text)};
}

}  // namespace bm
