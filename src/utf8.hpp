// UTF-8 well-formedness (the Unicode standard's table of valid byte sequences: no overlong forms,
// no surrogates, nothing above U+10FFFF), for texts that arrive as bytes from a server or a file.
#pragma once

#include <string>
#include <string_view>

namespace bm::utf8 {

bool is_valid(std::string_view text);
// `text` with every byte that is not part of a valid sequence replaced by `replacement`.
std::string replace_invalid(std::string_view text, char replacement);

}  // namespace bm::utf8
