#include "internal/campaign/csv.h"

#include <gtest/gtest.h>

namespace velqor::campaign {
namespace {

struct Rec {
  int line;
  std::vector<std::string> fields;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> ReadAll(std::string_view data, char delim = ',') {
  CsvReader r(data, delim);
  std::vector<Rec> out;
  std::vector<std::string> f;
  int line = 0;
  while (r.Next(f, line)) out.push_back({line, f});
  return out;
}

TEST(CsvReader, Records) {
  struct Case {
    const char* name;
    std::string data;
    char delim;
    std::vector<Rec> want;
  } cases[] = {
      {"plain with CRLF", "a,b\r\nc,d\r\n", ',', {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"empty lines skipped but counted", "a\n\n\r\nb", ',', {{1, {"a"}}, {4, {"b"}}}},
      {"ragged rows", "a,b,c\nd\n", ',', {{1, {"a", "b", "c"}}, {2, {"d"}}}},
      {"leading space skipped, trailing kept", "  a , \t b\n", ',', {{1, {"a ", "b"}}}},
      {"quoted field with delimiter and doubled quote", "\"a,\"\"b\"\"\",c\n", ',', {{1, {"a,\"b\"", "c"}}}},
      {"quote spanning lines", "\"a\r\nb\",c\nd\n", ',', {{1, {"a\nb", "c"}}, {3, {"d"}}}},
      {"bare quote in unquoted field", "a\"b,c\n", ',', {{1, {"a\"b", "c"}}}},
      {"lone quote inside quoted field", "\"a\"b\",c\n", ',', {{1, {"a\"b", "c"}}}},
      {"unclosed quote at the end", "x\n\"a,b\nc", ',', {{1, {"x"}}, {2, {"a,b\nc"}}}},
      {"semicolon delimiter", "a;b,c\n", ';', {{1, {"a", "b,c"}}}},
      {"lone CR at the end dropped", "a,b\r", ',', {{1, {"a", "b"}}}},
      {"trailing delimiter gives an empty field", "a,\n", ',', {{1, {"a", ""}}}},
      {"spaces-only line is a record", "  \n", ',', {{1, {""}}}},
  };
  // The case name is streamed into the message, so a failure tells which row of the table it
  // belongs to.
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.data, c.delim), c.want) << c.name;
}

}  // namespace
}  // namespace velqor::campaign
