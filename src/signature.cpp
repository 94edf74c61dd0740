// Manifest signatures: the built-in keys and their texts, the signed bytes, Ed25519 verification
// through OpenSSL's EVP interface, and the step the flows run after a fetch. A channel with keys
// fails closed: anything that is not a good signature by one of its keys ends the run.
#include "signature.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ascii.hpp"
#include "canonical_json.hpp"
#include "fs_util.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "public_keys.hpp"
#include "state/layout.hpp"

namespace bm {
namespace {

// The channels key_summary lists, in this order; dev is left out because it never has keys and
// key_summary appends it as always skipped.
constexpr std::string_view kKeyedChannelNames[] = {"int", "gmt", "ptr", "prod"};

// Strips only spaces and tabs at both ends; any other whitespace, such as a newline, stays in the
// item and makes its base64 decoding fail.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One of three states: a key text that does not parse, an empty key list (the placeholder), or the
// label of the keys.
std::string key_state_short(std::string_view channel) {
  auto keys = channel_keys(channel);
  if (!keys) return "invalid built-in key";
  return keys->empty() ? "dev placeholder" : "key " + keys_label(*keys);
}

// Runs only on the placeholder path. It separates a manifest with no signature (member absent or
// null) from one whose signature is present but not checked. The build hint is not given for dev,
// which never takes keys.
void warn_placeholder(const json::Json& document, std::string_view channel) {
  auto found = document.find("signature");
  if (found == document.end() || found->is_null()) {
    log::warn(log::kManifest,
              "Manifest has no signature (ignored for {} channel in development mode)", channel);
    return;
  }
  log::warn(log::kManifest,
            "Signature verification SKIPPED for {} channel - development key in use", channel);
  if (channel != "dev") {
    log::warn(log::kManifest, "Build with BM_UPDATE_PUBLIC_KEY_{} to enable verification",
              ascii::uppercase(channel));
  }
}

// Puts the cause under one channel-specific message, so the caller sees both the channel and the
// reason.
std::unexpected<Error> verification_failed(std::string_view channel, std::string cause) {
  return fail_with(fmt::format("Manifest signature verification failed for channel {}", channel),
                   Error(std::move(cause)));
}

// The index of the first key that verifies the document's signature.
Result<std::size_t> find_verifying_key(const json::Json& document, std::string_view text,
                                       std::string_view channel, std::span<const PublicKey> keys) {
  // An absent or null member gets its own "not signed" message rather than the verification-failed
  // wrapper.
  auto found = document.find("signature");
  if (found == document.end() || found->is_null()) {
    return fail("Manifest is not signed; channel {} requires a signature", channel);
  }
  if (!found->is_string()) return verification_failed(channel, "`signature` is not a string");
  auto signature = decode_signature_field(found->get_ref<const std::string&>());
  if (!signature) {
    return verification_failed(
        channel, "`signature` is not \"ed25519:\" followed by the base64 of 64 bytes");
  }
  // The message is rebuilt from the raw text, not from `document`, so the whitespace and member
  // order of the fetched text do not change the bytes checked.
  auto message = signed_bytes(text);
  if (!message) return verification_failed(channel, message.error().joined());
  // Keys are tried in order and the first that verifies wins, so during a rotation a manifest
  // signed with either the old or the new key passes.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (ed25519_verify(keys[i], *message, *signature)) return i;
  }
  return verification_failed(channel, "no built-in key of the channel verifies the signature");
}

// No installed manifest gives an empty build number, which never refuses a downgrade.
// symlink_status is used so that even a dangling link counts as present and is then read. Any
// other read or parse failure is an error.
Result<std::optional<std::uint64_t>> installed_build_number(
    const std::filesystem::path& install_dir) {
  std::filesystem::path local = local_manifest_path(install_dir);
  std::error_code ignored;
  if (std::filesystem::symlink_status(local, ignored).type() ==
      std::filesystem::file_type::not_found) {
    return std::optional<std::uint64_t>{};
  }
  auto text = read_text_file(local);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::optional<std::uint64_t>{manifest->build_number};
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  // Four characters for each started group of three bytes: 32 bytes make 11 groups, so 44
  // characters. The string is then cut to the count EVP_EncodeBlock reports.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::vector<unsigned char>> base64_decode_exact(std::string_view text,
                                                              std::size_t size) {
  // The length must be the padded length for exactly `size` bytes (32 bytes need 44 characters, 64
  // need 88). Anything else is refused before decoding.
  if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
  // EVP_DecodeBlock writes three bytes per four characters, padding included: 44 characters give
  // 33 bytes, and the resize drops the extra padding byte to leave 32.
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  bytes.resize(size);
  // EVP_DecodeBlock skips blanks and tolerates odd padding: only the canonical text is accepted.
  if (base64_encode(bytes) != text) return std::nullopt;
  return bytes;
}

Result<std::vector<PublicKey>> parse_public_keys(std::string_view text) {
  std::vector<PublicKey> keys;
  // Blank text is the placeholder: an empty list, not an error.
  if (trim(text).empty()) return keys;
  // Splits at each comma. An empty item, as in "A,,B" or a trailing comma, fails to decode rather
  // than being skipped.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    auto raw = base64_decode_exact(item, kPublicKeySize);
    if (!raw) {
      return fail("\"{}\" is not the standard base64 of a raw 32-byte Ed25519 public key", item);
    }
    PublicKey& key = keys.emplace_back();
    std::copy(raw->begin(), raw->end(), key.begin());
    if (comma == std::string_view::npos) return keys;
    start = comma + 1;
  }
}

std::string key_fingerprint(const PublicKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Only the top-level `signature` is removed. A document that is not an object is canonicalized
// unchanged.
Result<std::string> signed_bytes(std::string_view document) {
  auto parsed = json::parse_strict(document);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->is_object()) parsed->erase("signature");
  return canonical_json(*parsed);
}

std::string encode_signature_field(const SignatureBytes& signature) {
  return std::string(kSignaturePrefix) + base64_encode(signature);
}

std::optional<SignatureBytes> decode_signature_field(std::string_view field) {
  // The prefix must match exactly, lowercase included.
  if (!field.starts_with(kSignaturePrefix)) return std::nullopt;
  auto raw = base64_decode_exact(field.substr(kSignaturePrefix.size()), kSignatureSize);
  if (!raw) return std::nullopt;
  SignatureBytes signature{};
  std::copy(raw->begin(), raw->end(), signature.begin());
  return signature;
}

bool ed25519_verify(const PublicKey& key, std::string_view message,
                    const SignatureBytes& signature) {
  // Ed25519 takes no separate digest, so the digest arguments are null and the whole message goes
  // to the one-shot EVP_DigestVerify. Any setup failure reads as "does not verify".
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!pkey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The built-in text is parsed again on each call. A malformed list comes back as an error naming
// the channel.
Result<std::vector<PublicKey>> channel_keys(std::string_view channel) {
  return with_context(parse_public_keys(build::configured_public_keys(channel)),
                      fmt::format("Invalid built-in key for channel {}", channel));
}

// This only tests for non-blank text. A malformed key list therefore still counts as keyed, so
// verification then fails in channel_keys instead of being skipped.
bool channel_has_key(std::string_view channel) {
  return !trim(build::configured_public_keys(channel)).empty();
}

std::string keys_label(std::span<const PublicKey> keys) {
  // `keys` must not be empty: front() on an empty span is undefined.
  std::string label = key_fingerprint(keys.front());
  if (keys.size() > 1) label += fmt::format(", +{} more", keys.size() - 1);
  return label;
}

std::string key_description(std::string_view channel) {
  auto keys = channel_keys(channel);
  if (!keys) return fmt::format("{}: invalid built-in key (every manifest refused)", channel);
  if (keys->empty())
    return fmt::format("{}: development placeholder (verification disabled)", channel);
  return fmt::format("{}: Ed25519 key {} (verification enabled)", channel, keys_label(*keys));
}

std::string key_summary() {
  std::string summary;
  for (auto channel : kKeyedChannelNames) {
    summary += fmt::format("{}: {}, ", ascii::uppercase(channel), key_state_short(channel));
  }
  return summary + "DEV: always skipped";
}

Result<void> verify_signed_document(std::string_view document, std::string_view channel,
                                    std::span<const PublicKey> keys) {
  // A document that does not parse counts as a failed verification of the channel. signed_bytes
  // parses the same text again.
  auto parsed = json::parse_strict(document);
  if (!parsed) return verification_failed(channel, parsed.error().joined());
  auto key_index = find_verifying_key(*parsed, document, channel, keys);
  if (!key_index) return std::unexpected(std::move(key_index.error()));
  log::info(log::kManifest, "Manifest signature verified for {} channel with Ed25519 key {}",
            channel, key_fingerprint(keys[*key_index]));
  return {};
}

Result<void> refuse_downgrade(std::uint64_t build_number,
                              std::optional<std::uint64_t> installed_build_number) {
  // Only a strictly older build is refused. Against installed build 42, build 42 passes and 41 is
  // refused; with no installed build nothing is refused.
  if (installed_build_number && build_number < *installed_build_number) {
    return fail("Manifest build {} is older than the installed build {}; refusing to downgrade",
                build_number, *installed_build_number);
  }
  return {};
}

Result<void> verify_manifest_signature(const FetchedManifest& fetched, std::string_view channel,
                                       const std::filesystem::path& install_dir) {
  // On the placeholder path the step always succeeds. A document that does not parse only gets no
  // warning here.
  if (!channel_has_key(channel)) {
    auto parsed = json::parse_strict(fetched.document);
    if (parsed) warn_placeholder(*parsed, channel);
    return {};
  }
  auto keys = channel_keys(channel);
  if (!keys) return verification_failed(channel, keys.error().joined());
  if (auto verified = verify_signed_document(fetched.document, channel, *keys); !verified)
    return verified;
  // Only a verified manifest gets this far: the installed one is read for its build number alone.
  auto installed = installed_build_number(install_dir);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Compares the build number already parsed into `fetched.manifest`, not one read again from the
  // verified text.
  return refuse_downgrade(fetched.manifest.build_number, *installed);
}

}  // namespace bm
