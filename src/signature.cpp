// Signing-key configuration texts and the report-only signature step.
#include "signature.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "logging.hpp"

namespace bm {
namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return result;
}

// The key built in for a channel; empty for the development placeholder (and for dev, which has no
// key setting at all).
std::string_view channel_key(std::string_view channel) {
  if (channel == "int") return build::kPublicKeyInt;
  if (channel == "gmt") return build::kPublicKeyGmt;
  if (channel == "ptr") return build::kPublicKeyPtr;
  if (channel == "prod") return build::kPublicKeyProd;
  return {};
}

std::string_view key_state_short(std::string_view channel) {
  return channel_key(channel).empty() ? "dev placeholder" : "key configured (not enforced)";
}

}  // namespace

std::string key_description(std::string_view channel) {
  if (channel_key(channel).empty()) {
    return fmt::format("{}: development placeholder (verification disabled)", channel);
  }
  return fmt::format("{}: key configured (verification not enforced by this build)", channel);
}

std::string key_summary() {
  return fmt::format("INT: {}, GMT: {}, PTR: {}, PROD: {}, DEV: always skipped",
                     key_state_short("int"), key_state_short("gmt"), key_state_short("ptr"),
                     key_state_short("prod"));
}

void verify_manifest_signature(const std::optional<std::string>& signature, std::string_view channel) {
  if (!signature) {
    log::warn(log::kManifest, "Manifest has no signature (ignored for {} channel in development mode)",
              channel);
    return;
  }
  log::warn(log::kManifest, "Signature verification SKIPPED for {} channel - development key in use",
            channel);
  if (channel != "dev") {
    log::warn(log::kManifest, "Build with BM_UPDATE_PUBLIC_KEY_{} to enable verification", upper(channel));
  }
}

}  // namespace bm
