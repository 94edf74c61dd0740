// Strict JSON reading shared by the update state and the manifest: one value, nothing but
// whitespace after it, no duplicated keys, and field readers that refuse wrong types and
// integers outside the unsigned 64-bit range (negative, fractional or exponent forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace bm::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document; the error names the reader's position and cause.
[[nodiscard]] Result<Json> parse_strict(std::string_view text);
// The same, keeping the members in document order (for tools that rewrite a document).
[[nodiscard]] Result<OrderedJson> parse_strict_ordered(std::string_view text);

// The value must be an object; `what` names the record in the error ("manifest").
[[nodiscard]] Result<void> expect_object(const Json& value, std::string_view what);

// Field readers on an object. `required_*` fail with "missing field `name`" when the key is
// absent; `optional_*` give none for an absent key or null.
[[nodiscard]] Result<std::string> required_string(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> optional_string(const Json& object,
                                                                 std::string_view key);
[[nodiscard]] Result<std::uint64_t> required_u64(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(const Json& object,
                                                                std::string_view key);
[[nodiscard]] Result<bool> required_bool(const Json& object, std::string_view key);

// Pretty text with two-space indentation and no trailing newline.
std::string pretty(const OrderedJson& value);
std::string pretty(const Json& value);

// Moves field readers' values into a record; the first error stops a chain of `&&` and is kept.
struct FieldReader {
  std::optional<Error> error;

  template <class T, class Field>
  bool take(Result<T> value, Field& field) {
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    field = std::move(*value);
    return true;
  }
};

}  // namespace bm::json
