// The path rules of extraction: the path text shown in messages, the unsafe-path rule and the
// normalised relative path. Extraction itself is tested end to end against real archives.
#include "extract.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(ExtractPathsTest, PathTextReplacesEachInvalidSequenceOnce) {
  struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"bin/game", "bin/game"},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x8E\xAE"},
      {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},               // Latin-1 byte
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                        // cut sequence at the end: one mark
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                        // cut sequence before ASCII
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong '/': two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& row : cases) EXPECT_EQ(path_text(row.bytes), row.text) << row.bytes;
}

TEST(ExtractPathsTest, UnsafePaths) {
  struct {
    std::string_view text;
    bool unsafe;
  } cases[] = {
      {"../evil", true},    {"/etc/passwd", true}, {"data/a..b", true}, {"a/..", true},
      {"..", true},         {"...", true},         {"//x", true},       {"bin/game", false},
      {"./bin/game", false}, {".hidden/.x", false}, {"a./.b", false},   {"", false},
  };
  for (const auto& row : cases) EXPECT_EQ(is_unsafe_path(row.text), row.unsafe) << row.text;
}

TEST(ExtractPathsTest, NormalisedRelativePath) {
  struct {
    std::string_view bytes;
    std::string_view normalised;
  } cases[] = {
      {"bin/game", "bin/game"},   {"bin//game", "bin/game"},  {"bin/game/", "bin/game"},
      {"bin/./game", "bin/game"}, {"./bin/game", "./bin/game"}, {".//./bin", "./bin"},
      {"./", "."},                {".", "."},                 {"", ""},
      {"a/.", "a"},               {".hidden", ".hidden"},     {"a/.b/c", "a/.b/c"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(normalised_relative_path(row.bytes).native(), row.normalised) << row.bytes;
  }
}

}  // namespace
}  // namespace bm
