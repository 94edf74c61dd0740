// Per-channel manifest signing keys fixed at build time, the texts that describe them, and the
// signature step run after each fetch. No channel has a key in this configuration, so the step
// only reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm {

// "int: development placeholder (verification disabled)".
std::string key_description(std::string_view channel);
// "INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, PROD: dev placeholder, DEV: always skipped".
std::string key_summary();
// Logs what the signature state means for `channel` (the channel the updater runs for).
void verify_manifest_signature(const std::optional<std::string>& signature, std::string_view channel);

}  // namespace bm
