// The canonical form against the examples of RFC 8785 that manifests can hold, and the integer
// range a signature covers exactly.
#include "canonical_json.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

std::string canonical(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto result = canonical_json(*value);
  return result ? *result : "error: " + result.error().joined();
}

TEST(CanonicalJsonTest, RfcExamplesAndOurValues) {
  struct {
    const char* name;
    const char* input;
    const char* expected;
  } cases[] = {
      // RFC 8785 3.2.3: member names sorted by UTF-16 code units (the emoji's surrogates sort
      // before U+FB33, although its UTF-8 bytes would sort after).
      {"sorting",
       R"({"\u20ac": "Euro Sign", "\r": "Carriage Return", "\ufb33": "Hebrew Letter Dalet With Dagesh",
                     "1": "One", "\ud83d\ude00": "Emoji: Grinning Face", "\u0080": "Control",
                     "\u00f6": "Latin Small Letter O With Diaeresis"})",
       "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin "
       "Small Letter O "
       "With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":\"Emoji: Grinning "
       "Face\","
       "\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}"},
      // RFC 8785 3.2.2: literals, the ECMAScript number forms and the string escapes.
      {"rfc example",
       R"({"numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
           "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/", "literals": [null, true, false]})",
       "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
       "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
      {"nesting and whitespace", " { \"b\" : [ { \"d\" : 1 , \"c\" : [ ] } ] , \"a\" : { } } ",
       R"({"a":{},"b":[{"c":[],"d":1}]})"},
      {"control characters", R"(["\u0001\b\f\t\u001f\u007f"])",
       "[\"\\u0001\\b\\f\\t\\u001f\x7f\"]"},
      {"integers", "[0, -0, 9007199254740992, -9007199254740992, 1.0, 100, 1e21, 1e-7, 0.000001]",
       "[0,0,9007199254740992,-9007199254740992,1,100,1e+21,1e-7,0.000001]"},
      {"above 2^53", "[9007199254740993]",
       "error: integer 9007199254740993 is outside the range a signature can cover exactly "
       "(+-2^53)"},
      {"u64 size", R"({"size_bytes": 18446744073709551615})",
       "error: integer 18446744073709551615 is outside the range a signature can cover exactly "
       "(+-2^53)"},
  };
  for (const auto& row : cases) EXPECT_EQ(canonical(row.input), row.expected) << row.name;
}

}  // namespace
}  // namespace bm
