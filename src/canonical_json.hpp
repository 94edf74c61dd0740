// The canonical text of a JSON value (RFC 8785, JSON Canonicalization Scheme): object members
// sorted by the UTF-16 code units of their names, no insignificant whitespace, the shortest string
// escapes, and numbers in the ECMAScript form of their IEEE double value. Signatures cover these
// bytes, so a server may re-indent or reorder a signed document without breaking its signature.
//
//   Result<std::string> bytes = canonical_json(json::parse_strict(text).value());
#pragma once

#include <string>

#include "error.hpp"
#include "json_strict.hpp"

namespace bm {

// Fails on an integer outside +-2^53: as a double it would stand for several integers, and a
// signature over it would also cover the neighbours.
[[nodiscard]] Result<std::string> canonical_json(const json::Json& value);

}  // namespace bm
