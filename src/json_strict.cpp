// The one place that calls the JSON library's parser: its exceptions stop here.
#include "json_strict.hpp"

#include <set>
#include <vector>

namespace bm::json {
namespace {

// Splits the library's one "number" name into three, so errors say why a number was refused.
// Unsigned is tested first because the library also counts unsigned values as integers: -3 gives
// "a negative integer", 1.5 gives "a floating-point number", and a string gives the library's own
// "string".
std::string_view type_name(const Json& value) {
  if (value.is_number_unsigned()) return "an unsigned integer";
  if (value.is_number_integer()) return "a negative integer";
  if (value.is_number_float()) return "a floating-point number";
  return value.type_name();
}

// For example: "invalid type for field `size`: a string, expected an unsigned 64-bit integer".
Error invalid_type(const Json& value, std::string_view key, std::string_view expected) {
  return Error(fmt::format("invalid type for field `{}`: {}, expected {}", key, type_name(value),
                           expected));
}

const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class Document>
Result<Document> parse_strict_as(std::string_view text) {
  // The parser callback sees every key; a stack of key sets, one per open object, finds repeats.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Each object_start pushes a fresh key set and each object_end pops it, so keys only clash
  // within one object. {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} records "a". Only the first
  // repeat is kept. Returning true keeps every parsed value in the result.
  auto callback = [&](int /*depth*/, typename Document::parse_event_t event, Document& parsed) {
    switch (event) {
      case Document::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Document::parse_event_t::object_end: open_objects.pop_back(); break;
      case Document::parse_event_t::key:
        if (!open_objects.back().insert(parsed.template get<std::string>()).second && !duplicate) {
          duplicate = parsed.template get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    // With exceptions on, syntax errors and trailing non-whitespace throw. Comments are not
    // skipped, so they are syntax errors too.
    Document value = Document::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return value;
  } catch (const typename Document::exception& e) {
    // A repeat seen before a later syntax error is reported instead of that error.
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return fail(e.what());
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_strict_as<Json>(text); }

Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return parse_strict_as<OrderedJson>(text);
}

Result<void> expect_object(const Json& value, std::string_view what) {
  // The library's name is used for non-numbers, e.g. "invalid type: array, expected manifest".
  if (!value.is_object()) return fail("invalid type: {}, expected {}", type_name(value), what);
  return {};
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return fail("missing field `{}`", key);
  if (!value->is_string()) return std::unexpected(invalid_type(*value, key, "a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  // An explicit null counts as absent; any other non-string is an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(invalid_type(*value, key, "a string"));
  return value->get<std::string>();
}

Result<std::uint64_t> required_u64(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return fail("missing field `{}`", key);
  // The reader keeps non-negative whole numbers as unsigned; anything else (negative, 1.5, 1e3,
  // a value past 2^64 - 1, which it can only hold as a float) is refused.
  if (!value->is_number_unsigned()) {
    return std::unexpected(invalid_type(*value, key, "an unsigned 64-bit integer"));
  }
  return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  // Delegates to required_u64 once the key is known to be present and not null, so both readers
  // share the same type rule and message.
  auto number = required_u64(object, key);
  if (!number) return std::unexpected(number.error());
  return std::optional<std::uint64_t>{*number};
}

Result<bool> required_bool(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return fail("missing field `{}`", key);
  if (!value->is_boolean()) return std::unexpected(invalid_type(*value, key, "a boolean"));
  return value->get<bool>();
}

std::string pretty(const OrderedJson& value) {
  // Indent of two spaces, non-ASCII text written as is rather than escaped, and invalid UTF-8
  // replaced with U+FFFD instead of throwing.
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace bm::json
