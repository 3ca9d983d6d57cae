#include "base/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace base {
namespace {

TEST(ReplaceMatches, GroupsEmptyMatchesAndTheRest) {
  // The whole match and a group, a group that took no part, text kept around matches.
  RE2 key(R"(\[([A-Za-z]+)\]|<>)");
  std::string got = ReplaceMatches("Dear [Name], <> see [X]!", key, [](std::string& out, auto g) {
    out += g[1].empty() ? std::string("(") + std::string(g[0]) + ")" : "{" + std::string(g[1]) + "}";
  });
  EXPECT_EQ(got, "Dear {Name}, (<>) see {X}!");

  // A pattern that can match empty text moves on by one byte each time.
  RE2 maybe("x*");
  EXPECT_EQ(ReplaceMatches("axxb", maybe, [](std::string& out, auto) { out += '-'; }), "-a-b-");
  EXPECT_EQ(ReplaceMatches("", maybe, [](std::string& out, auto) { out += '-'; }), "-");

  RE2 none("q");
  EXPECT_EQ(ReplaceMatches("abc", none, [](std::string& out, auto) { out += '!'; }), "abc");
}

}  // namespace
}  // namespace base
