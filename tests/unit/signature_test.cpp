// Manifest signatures: the placeholder warnings of a channel without a key, the verification
// decisions of a channel with keys (good, tampered, re-indented, wrong key, rotation, malformed),
// the downgrade rule and the key texts. The unit tests link the test key of tests/keys/ for ptr.
#include "signature.hpp"

#include <gtest/gtest.h>

#include "fs_util.hpp"
#include "json_strict.hpp"
#include "keys.hpp"
#include "logging.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// The messages the step logs, one per line, without time and level.
std::vector<std::string> logged_by(const std::string& document, std::string_view channel) {
  // Makes a fresh scratch directory, sends the log there, runs the verification step and returns
  // its messages. mkdtemp rewrites the XXXXXX of the writable array in place, so `dir` names the
  // directory it created. Verification must succeed here: a channel without a key only warns, it
  // does not refuse.
  char pattern[] = "/tmp/bm-signature-test-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  log::init_file_logging(dir);
  FetchedManifest fetched{parse_manifest(document).value(), document};
  EXPECT_TRUE(verify_manifest_signature(fetched, channel, dir / "install").has_value());
  log::reset_logging();
  std::vector<std::string> messages;
  // A missing log file reads as no text, so the result is an empty list rather than an exception.
  std::string text = read_text_file(dir / "updater.log").value_or("");
  // Splits on '\n' and keeps only complete lines; any text after the last newline is dropped.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    // Cuts each line after its first " WARN " marker, which drops the time and level, so every
    // line the step logs must be a warning. For example, "<time> WARN Manifest has no signature
    // ..." becomes "Manifest has no signature ...".
    messages.push_back(line.substr(line.find(" WARN ") + 6));
  }
  // The log is read before the directory goes, so each call leaves nothing behind.
  fs::remove_all(dir);
  return messages;
}

// The doubled braces are fmt escapes for literal braces, and the lone {} after the files array
// takes the member text. An empty argument gives a manifest with no signature member; `,
// "signature": null` gives one with a null member.
std::string manifest_with(std::string_view signature_member) {
  return fmt::format(R"({{"version": "1.0", "channel": "x", "build_number": 1, "published_at": "t",
                          "files": []{}}})",
                     signature_member);
}

// A channel without a key warns SKIPPED for any signature text that is not null, even an empty
// one. Only prod and qa add the line that names their build key, dev does not. An absent or null
// signature gives a single, different message.
TEST(SignatureTest, PlaceholderWarningsPerChannelAndSignature) {
  struct {
    const char* signature_member;
    const char* channel;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"(, "signature": "c2ln")",
       "prod",
       {"Signature verification SKIPPED for prod channel - development key in use",
        "Build with BM_UPDATE_PUBLIC_KEY_PROD to enable verification"}},
      {R"(, "signature": "c2ln")",
       "qa",
       {"Signature verification SKIPPED for qa channel - development key in use",
        "Build with BM_UPDATE_PUBLIC_KEY_QA to enable verification"}},
      {R"(, "signature": "")",
       "dev",
       {"Signature verification SKIPPED for dev channel - development key in use"}},
      {"", "int", {"Manifest has no signature (ignored for int channel in development mode)"}},
      {R"(, "signature": null)",
       "dev",
       {"Manifest has no signature (ignored for dev channel in development mode)"}},
  };
  // The whole list is compared, so an extra, missing or reordered line fails the row.
  for (const auto& row : cases) {
    EXPECT_EQ(logged_by(manifest_with(row.signature_member), row.channel), row.warnings)
        << row.channel;
  }
}

// Only ptr has a built-in key in the unit test link, so only it reports a fingerprint and
// "verification enabled". The summary lists the channels in a fixed order and always marks DEV as
// skipped.
TEST(SignatureTest, KeyTexts) {
  EXPECT_EQ(key_description("gmt"), "gmt: development placeholder (verification disabled)");
  EXPECT_EQ(key_description("ptr"), "ptr: Ed25519 key ebde53209d97081d (verification enabled)");
  EXPECT_EQ(key_summary(),
            "INT: dev placeholder, GMT: dev placeholder, PTR: key ebde53209d97081d, "
            "PROD: dev placeholder, DEV: always skipped");
  EXPECT_TRUE(channel_has_key("ptr"));
  EXPECT_FALSE(channel_has_key("dev"));
}

// parse_public_keys reads a comma-separated list and allows blanks around the commas. Empty text
// gives zero keys, not an error.
TEST(SignatureTest, PublicKeyLists) {
  const std::string key = "xX0o7rgiSC7gUE05NTmpqFR8FkdFPh+6UFOaLGCo7H4=";
  EXPECT_EQ(parse_public_keys("").value().size(), 0u);
  EXPECT_EQ(parse_public_keys(key).value().size(), 1u);
  EXPECT_EQ(parse_public_keys(key + " , " + key).value().size(), 2u);
  // Refused forms: a trailing comma (an empty item, although empty text as a whole is accepted),
  // one character short, a changed last character, text that is not base64, and extra padding.
  for (std::string bad :
       {key + ",", key.substr(1), key.substr(0, 42) + "5=", std::string("not a key"), key + "=="}) {
    EXPECT_FALSE(parse_public_keys(bad).has_value()) << bad;
  }
  EXPECT_EQ(key_fingerprint(parse_public_keys(key).value()[0]), "ebde53209d97081d");
  // The label shows the first fingerprint and counts the rest, duplicates included: three copies
  // give "+2 more".
  EXPECT_EQ(keys_label(parse_public_keys(key).value()), "ebde53209d97081d");
  EXPECT_EQ(keys_label(parse_public_keys(key + "," + key + "," + key).value()),
            "ebde53209d97081d, +2 more");
}

// Two freshly generated key pairs per use, so the signing cases rest on no key file.
struct SigningFixture {
  publish::PrivateKey first = publish::make_key().value();
  publish::PrivateKey second = publish::make_key().value();
  PublicKey first_public = publish::public_key_of(first);
  PublicKey second_public = publish::public_key_of(second);
};

// Replaces only the first occurrence. The expectation reports a pattern that is absent from the
// text.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The signature covers the parsed content, not the bytes. Re-indenting or reordering passes, while
// any changed, added or nested member fails, including the unknown "future" object. A missing or
// null signature gets its own single-message error, and a malformed field fails before any key is
// tried.
TEST(SignatureTest, VerificationDecisions) {
  SigningFixture keys;
  const std::string unsigned_text = R"({"version": "1.4.2", "channel": "ptr", "build_number": 57,
    "published_at": "2025-03-01T10:00:00Z", "future": {"mirror": "b", "weights": [1, 2]},
    "files": [{"platform": "linux-x64", "url": "brindlemar-1.4.2-linux-x64.tar.zst", "size_bytes": 10}]})";
  std::string by_first = publish::sign_manifest_document(unsigned_text, keys.first).value();
  std::string by_second = publish::sign_manifest_document(unsigned_text, keys.second).value();
  // dump() with no indent re-serialises compactly in the library's key order, so the bytes differ
  // while the content stays the same.
  std::string reindented = json::parse_strict(by_first).value().dump();
  // The field text, used below to build the null, truncated and blank-containing variants.
  std::string signature = json::parse_strict(by_first).value()["signature"];
  const std::string failed = "Manifest signature verification failed for channel ptr";
  const std::string no_key = "no built-in key of the channel verifies the signature";
  const std::string bad_form = "`signature` is not \"ed25519:\" followed by the base64 of 64 bytes";
  // The rows below hold references to these vectors, so they must outlive `cases`.
  const std::vector<PublicKey> first_only{keys.first_public},
      rotation{keys.first_public, keys.second_public};
  struct {
    const char* name;
    std::string document;
    const std::vector<PublicKey>& keys;
    std::vector<std::string> error;  // empty: accepted
  } cases[] = {
      {"good", by_first, first_only, {}},
      {"re-indented and reordered", reindented, first_only, {}},
      {"second key of a rotation", by_second, rotation, {}},
      {"wrong key", by_second, first_only, {failed, no_key}},
      {"tampered member",
       replace_once(by_first, "\"1.4.2\"", "\"1.4.3\""),
       first_only,
       {failed, no_key}},
      {"tampered number", replace_once(by_first, "57", "58"), first_only, {failed, no_key}},
      {"tampered unknown member",
       replace_once(by_first, "\"b\"", "\"c\""),
       first_only,
       {failed, no_key}},
      {"added member", replace_once(by_first, "{", "{\"x\": 1, "), first_only, {failed, no_key}},
      {"signature in a nested object",
       replace_once(by_first, "\"mirror\"", "\"signature\": \"\", \"mirror\""),
       first_only,
       {failed, no_key}},
      {"unsigned",
       unsigned_text,
       first_only,
       {"Manifest is not signed; channel ptr requires a signature"}},
      {"null signature",
       replace_once(by_first, "\"" + signature + "\"", "null"),
       first_only,
       {"Manifest is not signed; channel ptr requires a signature"}},
      {"other algorithm",
       replace_once(by_first, "ed25519:", "rsa:"),
       first_only,
       {failed, bad_form}},
      {"short signature",
       replace_once(by_first, signature, signature.substr(0, 60)),
       first_only,
       {failed, bad_form}},
      {"blank inside base64",
       replace_once(by_first, signature, signature.substr(0, 20) + " " + signature.substr(21)),
       first_only,
       {failed, bad_form}},
      {"not a string",
       replace_once(by_first, "\"" + signature + "\"", "5"),
       first_only,
       {failed, "`signature` is not a string"}},
  };
  // On refusal the whole error chain is compared: the outer message, then its cause.
  for (const auto& row : cases) {
    auto result = verify_signed_document(row.document, "ptr", row.keys);
    if (row.error.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is read only
      // when the result holds an error.
      EXPECT_TRUE(result.has_value()) << row.name << ": " << result.error().joined();
    } else {
      // ASSERT ends the test, so the next line never reads error() from a success.
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error().chain(), row.error) << row.name;
    }
  }
}

// The field is "ed25519:" followed by the base64 of 64 bytes. 64 bytes make 22 groups of four
// characters, 88 in all, and the last group holds one byte, hence "==". The prefix is
// case-sensitive, so upper case decodes to nothing.
TEST(SignatureTest, SignatureFieldForm) {
  SignatureBytes bytes{};
  // i * 7 is truncated to unsigned char, giving a varied byte pattern.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  std::string field = encode_signature_field(bytes);
  EXPECT_EQ(field.size(), 8u + 88u);
  EXPECT_TRUE(field.starts_with("ed25519:") && field.ends_with("=="));
  EXPECT_EQ(decode_signature_field(field), bytes);
  EXPECT_EQ(decode_signature_field("ED25519:" + field.substr(8)), std::nullopt);
}

// Arguments are the manifest build, then the installed build. Nothing installed, an equal build
// and a newer build all pass; only a strictly older build is refused.
TEST(SignatureTest, DowngradeRefusedOnlyBelowTheInstalledBuild) {
  EXPECT_TRUE(refuse_downgrade(5, std::nullopt).has_value());
  EXPECT_TRUE(refuse_downgrade(5, 5).has_value());
  EXPECT_TRUE(refuse_downgrade(6, 5).has_value());
  auto refused = refuse_downgrade(4, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(),
            std::vector<std::string>{
                "Manifest build 4 is older than the installed build 5; refusing to downgrade"});
}

}  // namespace
}  // namespace bm
