// UTF-8 well-formedness (the Unicode standard's table of valid byte sequences: no overlong forms,
// no surrogates, nothing above U+10FFFF), for texts that arrive as bytes from a server, a file name
// or an archive, and the ways this system turns such bytes into text it can show.
#pragma once

#include <string>
#include <string_view>

namespace bm::utf8 {

// How bytes that form no valid sequence are shown. Each form is the one a reader of that text has
// always seen: "?" in a text body, U+FFFD per byte in a directory listing, and U+FFFD per maximal
// invalid subpart (a cut sequence is one mark) in an archive's path names.
enum class Replacement {
  QuestionMarkPerByte,
  ReplacementCharacterPerByte,
  ReplacementCharacterPerSequence,
};

[[nodiscard]] bool is_valid(std::string_view text);
// `text` with its invalid bytes replaced as `replacement` says; valid sequences are kept as they are.
[[nodiscard]] std::string replace_invalid(std::string_view text, Replacement replacement);
// The UTF-16 code units of `text`, which must be valid (`is_valid`); what an order by UTF-16 code
// units compares.
[[nodiscard]] std::u16string utf16_units(std::string_view text);

}  // namespace bm::utf8
