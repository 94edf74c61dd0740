// The report-only signature step: which warnings each channel and signature state produce.
#include "signature.hpp"

#include <gtest/gtest.h>

#include "fs_util.hpp"
#include "logging.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// The messages the step logs, one per line, without time and level.
std::vector<std::string> logged_by(const std::optional<std::string>& signature, std::string_view channel) {
  char pattern[] = "/tmp/bm-signature-test-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  log::init_file_logging(dir);
  verify_manifest_signature(signature, channel);
  log::reset_logging();
  std::vector<std::string> messages;
  std::string text = read_text_file(dir / "updater.log").value_or("");
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    messages.push_back(line.substr(line.find(" WARN ") + 6));
  }
  fs::remove_all(dir);
  return messages;
}

TEST(SignatureTest, WarningsPerChannelAndSignature) {
  struct {
    std::optional<std::string> signature;
    const char* channel;
    std::vector<std::string> warnings;
  } cases[] = {
      {"c2ln", "prod",
       {"Signature verification SKIPPED for prod channel - development key in use",
        "Build with BM_UPDATE_PUBLIC_KEY_PROD to enable verification"}},
      {"c2ln", "qa",
       {"Signature verification SKIPPED for qa channel - development key in use",
        "Build with BM_UPDATE_PUBLIC_KEY_QA to enable verification"}},
      {"", "dev", {"Signature verification SKIPPED for dev channel - development key in use"}},
      {std::nullopt, "int", {"Manifest has no signature (ignored for int channel in development mode)"}},
      {std::nullopt, "dev", {"Manifest has no signature (ignored for dev channel in development mode)"}},
  };
  for (const auto& row : cases) EXPECT_EQ(logged_by(row.signature, row.channel), row.warnings) << row.channel;
}

TEST(SignatureTest, KeyTexts) {
  EXPECT_EQ(key_description("gmt"), "gmt: development placeholder (verification disabled)");
  EXPECT_EQ(key_summary(), "INT: dev placeholder, GMT: dev placeholder, PTR: dev placeholder, "
                           "PROD: dev placeholder, DEV: always skipped");
}

}  // namespace
}  // namespace bm
