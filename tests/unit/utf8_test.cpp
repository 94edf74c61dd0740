// UTF-8 well-formedness at the edges of the valid ranges, and the byte-wise replacement.
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace bm::utf8 {
namespace {

TEST(Utf8Test, ValidityAtRangeEdges) {
  struct {
    const char* name;
    std::string_view text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with nul", std::string_view("a\0b", 3), true},
      {"two bytes", "\xc2\x80\xdf\xbf", true},
      {"three bytes", "\xe0\xa0\x80\xef\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"truncated at end", "a\xe2\x82", false},
      {"truncated before ascii", "\xe2\x82" "a", false},
  };
  for (const auto& row : cases) EXPECT_EQ(is_valid(row.text), row.valid) << row.name;
}

TEST(Utf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(replace_invalid("caf\xc3\xa9", '?'), "caf\xc3\xa9");
  EXPECT_EQ(replace_invalid("a\xff" "b\xe2\x82" "c\xc3", '?'), "a?b??c?");
  EXPECT_EQ(replace_invalid("\xed\xa0\x80\xf0\x9f\x98\x80", '?'), "???\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace bm::utf8
