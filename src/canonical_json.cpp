// RFC 8785 canonical form over nlohmann::json values. The only parts with rules of their own are
// the member order (UTF-16 code units, not bytes: they differ above U+FFFF) and the numbers (the
// ECMAScript Number-to-String form of the double, built here from the shortest round-trip digits).
#include "canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "utf8.hpp"

namespace bm {
namespace {

using json::Json;

// The bound is inclusive: a magnitude of exactly 2^53 passes the check in append_number, while
// 2^53 + 1 is refused, since every integer up to 2^53 has an exact double.
constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// ECMAScript Number::toString for a finite positive double, from its shortest digits.
std::string ecmascript_positive(double value) {
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // so the digits below are already minimal.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);  // "d.ddde+XX"
  auto e_at = text.find('e');
  std::string digits(text.substr(0, e_at));
  std::erase(digits, '.');
  // std::stoi accepts the sign, so "+03" gives 3 and "-06" gives -6.
  int exponent = std::stoi(std::string(text.substr(e_at + 1)));
  int k = int(digits.size());
  // n is the decimal point's place after the first digit: 1234.5 prints "1.2345e+03", giving
  // digits "12345", k = 5, n = 4, and the second case returns "1234.5"; 100 gives k = 1, n = 3 and
  // "100"; 1e-06 gives n = -5 and "0.000001"; 1e21 gives n = 22 and "1e+21".
  int n = exponent + 1;
  if (k <= n && n <= 21) return digits + std::string(n - k, '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(-n, '0') + digits;
  std::string mantissa = k == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return fmt::format("{}e{}{}", mantissa, n - 1 < 0 ? '-' : '+', std::abs(n - 1));
}

Result<void> append_number(std::string& out, const Json& value) {
  if (value.is_number_integer()) {  // signed or unsigned
    // An unsigned value is never read as signed, so a magnitude above the int64 range takes the
    // unsigned branch.
    bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    // Subtracting from zero in unsigned arithmetic gives the magnitude even for the most negative
    // int64, whose signed negation would overflow.
    std::uint64_t magnitude =
        negative ? 0 - std::uint64_t(value.get<std::int64_t>()) : value.get<std::uint64_t>();
    if (magnitude > kLargestExactInteger) {
      return fail("integer {} is outside the range a signature can cover exactly (+-2^53)",
                  value.dump());
    }
    out += fmt::format("{}{}", negative ? "-" : "", magnitude);
    return {};
  }
  double number = value.get<double>();
  if (!std::isfinite(number)) return fail("number {} is not finite", value.dump());
  // Negative zero compares equal to zero, so both zeros print as "0".
  if (number == 0) {
    out += '0';  // Negative zero too.
  } else {
    out += (number < 0 ? "-" : "") + ecmascript_positive(std::fabs(number));
  }
  return {};
}

Result<void> append_value(std::string& out, const Json& value);

Result<void> append_object(std::string& out, const Json& object) {
  std::vector<std::pair<std::u16string, const std::string*>> names;
  // Each key is paired with its UTF-16 units so that the sort orders the pairs by those units, as
  // the canonical form requires.
  for (auto it = object.begin(); it != object.end(); ++it)
    names.emplace_back(utf8::utf16_units(it.key()), &it.key());
  std::sort(names.begin(), names.end());
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, *names[i].second);
    out += ':';
    // The value is looked up again by name, since the sorted list keeps only the key's address.
    if (auto appended = append_value(out, object.at(*names[i].second)); !appended) return appended;
  }
  out += '}';
  return {};
}

Result<void> append_array(std::string& out, const Json& array) {
  out += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ',';
    if (auto appended = append_value(out, array[i]); !appended) return appended;
  }
  out += ']';
  return {};
}

Result<void> append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return append_object(out, value);
    case Json::value_t::array: return append_array(out, value);
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return {};
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::null: out += "null"; return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return append_number(out, value);
    default: return fail("a {} value has no JSON text", value.type_name());
  }
}

}  // namespace

// A failure anywhere in the tree discards the partial text and returns only the error.
Result<std::string> canonical_json(const json::Json& value) {
  std::string out;
  if (auto appended = append_value(out, value); !appended) return std::unexpected(appended.error());
  return out;
}

}  // namespace bm
