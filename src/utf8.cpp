// A direct walk over the table of well-formed UTF-8 byte sequences.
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

// The length of the valid sequence that starts `text`, or 0 when its first byte starts none.
std::size_t sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) < 0x80) return 1;
  for (const SequenceRule& rule : kRules) {
    if (!in(byte(0), rule.lead_low, rule.lead_high)) continue;
    if (text.size() < rule.length || !in(byte(1), rule.second_low, rule.second_high)) return 0;
    for (std::size_t i = 2; i < rule.length; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return 0;
    }
    return rule.length;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string replace_invalid(std::string_view text, char replacement) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = sequence_length(text);
    if (length == 0) {
      result += replacement;
      length = 1;
    } else {
      result.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return result;
}

}  // namespace bm::utf8
