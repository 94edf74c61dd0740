// Signed manifests. Each channel except `dev` may be built with Ed25519 public keys
// (BM_UPDATE_PUBLIC_KEY_INT|GMT|PTR|PROD: the standard base64 of the raw 32-byte key, several
// separated by commas for a rotation). A channel without a key keeps the development placeholder:
// the step only warns. On a channel with keys a fetched manifest is used only when its `signature`
// member, "ed25519:" and the base64 of a 64-byte signature, verifies with one of the keys over the
// RFC 8785 canonical form of the document without its top-level `signature` member, and when it
// does not go back to an older build than the installed one.
//
//   auto fetched = fetch_manifest(url);
//   if (auto verified = verify_manifest_signature(*fetched, channel, install_dir); !verified) ...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "manifest.hpp"

namespace bm {

inline constexpr std::string_view kSignaturePrefix = "ed25519:";
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<unsigned char, kPublicKeySize>;
using SignatureBytes = std::array<unsigned char, kSignatureSize>;

// Standard base64 with padding, and its strict reverse: only the one canonical text of exactly
// `size` bytes is accepted.
std::string base64_encode(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> base64_decode_exact(std::string_view text,
                                                              std::size_t size);

// "KEY1,KEY2": each the base64 of a raw 32-byte key; blanks around a key are ignored.
[[nodiscard]] Result<std::vector<PublicKey>> parse_public_keys(std::string_view text);
// The first 16 hex digits of the SHA-256 of the raw key.
std::string key_fingerprint(const PublicKey& key);
// The first key's fingerprint, and ", +2 more" for a rotation of three keys (`keys` not empty).
std::string keys_label(std::span<const PublicKey> keys);

// The bytes a manifest signature covers: the canonical form of `document` without its top-level
// `signature` member.
[[nodiscard]] Result<std::string> signed_bytes(std::string_view document);
// "ed25519:" + base64 of the signature, and back; none when the text is not of that form.
std::string encode_signature_field(const SignatureBytes& signature);
std::optional<SignatureBytes> decode_signature_field(std::string_view field);
// True when `signature` over `message` verifies with `key`.
bool ed25519_verify(const PublicKey& key, std::string_view message,
                    const SignatureBytes& signature);

// The keys built in for `channel` (none for the placeholder and for dev).
[[nodiscard]] Result<std::vector<PublicKey>> channel_keys(std::string_view channel);
bool channel_has_key(std::string_view channel);

// "int: development placeholder (verification disabled)", or for a channel with keys
// "ptr: Ed25519 key 0123456789abcdef (verification enabled)" (", +N more" after the first key's
// fingerprint when there are several).
std::string key_description(std::string_view channel);
// "INT: dev placeholder, GMT: dev placeholder, PTR: key 0123456789abcdef, PROD: dev placeholder,
// DEV: always skipped".
std::string key_summary();

// Succeeds (and logs the key) when the document's `signature` verifies with one of `keys`;
// otherwise "Manifest is not signed; ..." or "Manifest signature verification failed for channel
// {}".
[[nodiscard]] Result<void> verify_signed_document(std::string_view document,
                                                  std::string_view channel,
                                                  std::span<const PublicKey> keys);
// On a channel with keys a replayed old signed manifest must not take players back to an older
// build: refused when `build_number` is below the installed manifest's.
[[nodiscard]] Result<void> refuse_downgrade(std::uint64_t build_number,
                                            std::optional<std::uint64_t> installed_build_number);

// The step the update flows and `check` run right after a fetch, before anything is written, for
// the channel the updater runs for. Without a built-in key it only warns and always succeeds.
[[nodiscard]] Result<void> verify_manifest_signature(const FetchedManifest& fetched,
                                                     std::string_view channel,
                                                     const std::filesystem::path& install_dir);

}  // namespace bm
