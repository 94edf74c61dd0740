// The publisher's side of manifest signatures: Ed25519 private keys in PKCS#8 PEM files (the form
// `openssl genpkey -algorithm ed25519` writes and `openssl pkeyutl` reads), and signing a manifest
// document over the same canonical bytes the updater verifies.
//
//   auto key = load_private_key("channel.pem");
//   auto signed_text = sign_manifest_document(text, *key);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "error.hpp"
#include "signature.hpp"

namespace bm::publish {

struct PrivateKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

// A new key, in memory only.
[[nodiscard]] Result<PrivateKey> make_key();
// Makes a new key, writes it to `path` (mode 0600, never over an existing file or through a link)
// and returns its public half.
[[nodiscard]] Result<PublicKey> generate_key(const std::filesystem::path& path);
// Reads a PEM private key; anything but an Ed25519 key is refused, naming the path.
[[nodiscard]] Result<PrivateKey> load_private_key(const std::filesystem::path& path);
PublicKey public_key_of(const PrivateKey& key);

[[nodiscard]] Result<SignatureBytes> sign_bytes(const PrivateKey& key, std::string_view message);
// The document with its top-level `signature` set (added last, or replaced where it stands) to the
// signature of its canonical form; other members keep their order. Pretty text, final newline.
[[nodiscard]] Result<std::string> sign_manifest_document(std::string_view document,
                                                         const PrivateKey& key);

}  // namespace bm::publish
