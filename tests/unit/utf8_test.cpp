// UTF-8 well-formedness at the edges of the valid ranges, each replacement policy, and the UTF-16
// code units of valid text.
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace bm::utf8 {
namespace {

// `count` replacement characters (U+FFFD).
std::string marks(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xef\xbf\xbd";
  return text;
}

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

// Each policy on the same inputs: per byte, a cut or broken sequence gives one mark per byte; per
// sequence, the lead byte and the continuation bytes that fit the table give one mark together.
TEST(Utf8Test, ReplacementPolicies) {
  struct {
    std::string_view text;
    std::string question_per_byte, character_per_byte, character_per_sequence;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string_view("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3)},
      {"a\xff" "b\xe2\x82" "c\xc3", "a?b??c?", "a" + marks(1) + "b" + marks(2) + "c" + marks(1),
       "a" + marks(1) + "b" + marks(1) + "c" + marks(1)},
      {"a\xe2\x82", "a??", "a" + marks(2), "a" + marks(1)},
      {"\xf0\x9f\x98", "???", marks(3), marks(1)},
      {"\xc0\xaf", "??", marks(2), marks(2)},
      {"\xed\xa0\x80\xf0\x9f\x98\x80", "???\xf0\x9f\x98\x80", marks(3) + "\xf0\x9f\x98\x80",
       marks(3) + "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "????", marks(4), marks(4)},
      {"\xe0\x9f\xbf", "???", marks(3), marks(3)},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(replace_invalid(row.text, Replacement::QuestionMarkPerByte), row.question_per_byte)
        << row.text;
    EXPECT_EQ(replace_invalid(row.text, Replacement::ReplacementCharacterPerByte),
              row.character_per_byte)
        << row.text;
    EXPECT_EQ(replace_invalid(row.text, Replacement::ReplacementCharacterPerSequence),
              row.character_per_sequence)
        << row.text;
  }
}

TEST(Utf8Test, Utf16UnitsOfEachSequenceLength) {
  struct {
    std::string_view text;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"a\x7f", u"a\x7f"},
      {"\xc2\x80\xdf\xbf", u"\x80\x7ff"},
      {"\xe0\xa0\x80\xef\xbf\xbd", u"\x800\xfffd"},
      {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", u"\xd83d\xde00\xdbff\xdfff"},
  };
  for (const auto& row : cases) EXPECT_EQ(utf16_units(row.text), row.units) << row.text;
}

}  // namespace
}  // namespace bm::utf8
