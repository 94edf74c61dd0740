// Ed25519 keys and signatures for bm-publish, through OpenSSL's EVP and PEM interfaces. OpenSSL's
// own error queue gives the cause of a failed call in its words.
#include "keys.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "fs_util.hpp"
#include "json_strict.hpp"

namespace bm::publish {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The newest entry of OpenSSL's error queue ("unsupported" when it is empty); clears the queue.
Error openssl_error() {
  // ERR_get_error takes one code off the queue; clearing afterwards drops the rest, so a later
  // failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A code of 0 means the queue was empty.
  if (code == 0) return Error("unsupported");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

// Creates the key file: O_EXCL refuses an existing file, O_NOFOLLOW a link at the path, and mode
// 0600 limits it to the owner.
Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view text) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return fail_with(fmt::format("Failed to create {}", path.string()), errno_error(errno));
  }
  // A short write fails like an error; fsync makes the key reach the disk before success is
  // reported.
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()) ||
      ::fsync(fd.get()) != 0) {
    // errno is saved before unlink, which may change it; the partly written file is removed so no
    // partial key is left.
    Error cause = errno_error(errno);
    ::unlink(path.c_str());
    return fail_with(fmt::format("Failed to write {}", path.string()), std::move(cause));
  }
  // close can still fail, and that error gets the same context.
  return with_context(fd.close(), fmt::format("Failed to write {}", path.string()));
}

Result<std::string> pem_text(const PrivateKey& key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail_with("Failed to encode the private key", openssl_error());
  }
  char* data = nullptr;
  // data points into the BIO's own memory, freed with bio, so it is copied into the string before
  // return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Result<PrivateKey> make_key() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail_with("Failed to generate an Ed25519 key", openssl_error());
  return key;
}

Result<PublicKey> generate_key(const std::filesystem::path& path) {
  auto key = make_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto text = pem_text(*key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = write_new_private_file(path, *text); !written)
    return std::unexpected(written.error());
  return public_key_of(*key);
}

Result<PrivateKey> load_private_key(const std::filesystem::path& path) {
  // The "e" mode opens the file close-on-exec, like O_CLOEXEC on the other opens.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return fail_with(fmt::format("Failed to read private key {}", path.string()),
                     errno_error(errno));
  }
  PrivateKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  // Closed whether or not parsing succeeded.
  std::fclose(file);
  if (!key) {
    return fail_with(fmt::format("{} is not a PEM private key", path.string()), openssl_error());
  }
  // Checked after parsing, so a valid key of another algorithm is refused with its type named.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("{} holds a {} key; an Ed25519 key is needed", path.string(),
                EVP_PKEY_get0_type_name(key.get()));
  }
  return key;
}

PublicKey public_key_of(const PrivateKey& key) {
  PublicKey raw{};
  // length is in and out: the buffer size going in, the bytes written coming out.
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length);
  return raw;
}

Result<SignatureBytes> sign_bytes(const PrivateKey& key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  SignatureBytes signature{};
  std::size_t length = signature.size();
  // Ed25519 takes no separate digest, so the digest is null and the message is signed in one
  // EVP_DigestSign call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail_with("Failed to sign the manifest", openssl_error());
  }
  return signature;
}

Result<std::string> sign_manifest_document(std::string_view document, const PrivateKey& key) {
  // The canonical bytes come from the document as given, before the signature member is set below.
  auto bytes = signed_bytes(document);
  if (!bytes)
    return fail_with("Failed to make the canonical form of the manifest", std::move(bytes.error()));
  auto signature = sign_bytes(key, *bytes);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto ordered = json::parse_strict_ordered(document);
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  (*ordered)["signature"] = encode_signature_field(*signature);
  return json::pretty(*ordered) + "\n";
}

}  // namespace bm::publish
