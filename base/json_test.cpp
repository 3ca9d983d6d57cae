/*
 * Pins the JSON text byte for byte, from single strings and floats up to whole values in compact
 * and indented form. The last test checks that malformed text comes back as a failed Result.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

TEST(JSON, EscapesLikeGo) {
  EXPECT_EQ(QuoteJSON("<a href=\"x\">&</a>"), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"");
  EXPECT_EQ(QuoteJSON(std::string("\x01\b\f\n\r\t\\", 7)), "\"\\u0001\\b\\f\\n\\r\\t\\\\\"");
  EXPECT_EQ(QuoteJSON("\xE2\x80\xA8"), "\"\\u2028\"");
  EXPECT_EQ(QuoteJSON("bad\xff"), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(QuoteJSON("\xE2\x82\xB9 500"), "\"\xE2\x82\xB9 500\"");
}

TEST(JSON, FloatsLikeGo) {
  // The cases sit on both sides of the switch to exponent form: 1e20 and 0.000001 are still
  // written out, 1e21 and 1e-7 are not.
  struct Case {
    double d;
    const char* want;
  } cases[] = {{3.0, "3"},     {0.5, "0.5"},           {1e21, "1e+21"},  {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.d), c.want);
}

TEST(JSON, MapsSortKeysRecordsKeepOrder) {
  // 2.0 is stored as a real yet must print as 2.
  nlohmann::json m = {{"zeta", 1}, {"alpha", 2.0}, {"mid", {1, 2}}};
  EXPECT_EQ(MarshalJSON(m), "{\"alpha\":2,\"mid\":[1,2],\"zeta\":1}");
  nlohmann::ordered_json r;
  r["success"] = true;
  r["code"] = "bad";
  r["empty"] = nlohmann::ordered_json::array();
  r["obj"] = nlohmann::ordered_json::object();
  r["nil"] = nullptr;
  EXPECT_EQ(MarshalJSON(r), "{\"success\":true,\"code\":\"bad\",\"empty\":[],\"obj\":{},\"nil\":null}");
  // The inner {true} builds a one-element array, so this covers indentation two levels deep.
  EXPECT_EQ(MarshalJSONIndent(nlohmann::ordered_json{{"a", 1}, {"b", {true}}}),
            "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
}

TEST(JSON, ParseErrorsAreValues) {
  EXPECT_FALSE(ParseJSON("{").has_value());
  EXPECT_EQ((*ParseJSON("{\"a\":[1]}"))["a"][0], 1);
}

}  // namespace
}  // namespace base
