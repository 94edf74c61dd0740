// A direct walk over the table of well-formed UTF-8 byte sequences, and the replacement policies.
#include "utf8.hpp"

namespace bm::utf8 {
namespace {

// The well-formed sequences by lead byte: the sequence length and the allowed range of the second
// byte; every later byte is 80..BF.
struct SequenceRule {
  unsigned char lead_low, lead_high;
  std::size_t length;
  unsigned char second_low, second_high;
};
constexpr SequenceRule kRules[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

struct Sequence {
  std::size_t length;  // at least 1
  bool valid;
};

// The sequence that starts `text`. An invalid one covers its maximal subpart: the lead byte and the
// continuation bytes that still fit the table, so that a cut sequence counts as one.
Sequence sequence_at(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) < 0x80) return {1, true};
  for (const SequenceRule& rule : kRules) {
    if (!in(byte(0), rule.lead_low, rule.lead_high)) continue;
    for (std::size_t i = 1; i < rule.length; ++i) {
      bool second = i == 1;
      if (i >= text.size() || !in(byte(i), second ? rule.second_low : 0x80,
                                  second ? rule.second_high : 0xBF)) {
        return {i, false};
      }
    }
    return {rule.length, true};
  }
  return {1, false};
}

}  // namespace

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    Sequence sequence = sequence_at(text);
    if (!sequence.valid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string replace_invalid(std::string_view text, Replacement replacement) {
  std::string_view mark = replacement == Replacement::QuestionMarkPerByte ? "?" : "\xEF\xBF\xBD";
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    Sequence sequence = sequence_at(text);
    if (sequence.valid) {
      result.append(text.substr(0, sequence.length));
    } else {
      result.append(mark);
      if (replacement != Replacement::ReplacementCharacterPerSequence) sequence.length = 1;
    }
    text.remove_prefix(sequence.length);
  }
  return result;
}

std::u16string utf16_units(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = sequence_at(text).length;
    auto lead = static_cast<unsigned char>(text[0]);
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      units.push_back(char16_t(0xD800 + (code_point >> 10)));
      units.push_back(char16_t(0xDC00 + (code_point & 0x3FF)));
    } else {
      units.push_back(char16_t(code_point));
    }
    text.remove_prefix(length);
  }
  return units;
}

}  // namespace bm::utf8
