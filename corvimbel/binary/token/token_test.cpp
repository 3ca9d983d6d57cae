/*
 * Pins the token tables from both directions: text to code through the two index lookups, and code
 * back to text through SingleByteToken and GetDoubleToken. One test fixes chosen entries at their
 * wire positions, one walks the whole tables for gaps and duplicates, and one checks the error
 * texts for codes out of range. The tests share no state and need no order.
 */
#include "corvimbel/binary/token/token.h"

#include <gtest/gtest.h>

#include <set>

namespace corvimbel::binary::token {
namespace {

TEST(Token, FixedPositions) {
  struct Case {
    std::string text;
    int single;      // -1 when not single-byte
    int dictionary;  // -1 when not double-byte
    // Compared only when the text is found in a dictionary, so it stays 0 for the other cases.
    int index;
  } cases[] = {
      {"xmlstreamend", 2, -1, 0},
      {"s.whatsapp.net", 3, -1, 0},
      {"iq", 25, -1, 0},
      {"g.us", 28, -1, 0},
      {"lid", 118, -1, 0},
      {"true", 155, -1, 0},
      {"screen_height", 235, -1, 0},
      {"read-self", -1, 0, 0},
      {"false", -1, 0, 15},
      {"4", -1, 0, 34},
      {"mute_v2", -1, 0, 255},
      {"reject", -1, 1, 0},
      {"64", -1, 2, 0},
      {"Qx7mLpW2vRt9ZkN4bHs8JdF3yCg6TnV1eUq5rXo", -1, 2, 62},
      {"1724", -1, 3, 0},
      {"1961", -1, 3, 255},
      {"interop", -1, -1, 0},
      {"", -1, -1, 0},
  };
  for (const auto& c : cases) {
    auto single = IndexOfSingleToken(c.text);
    EXPECT_EQ(single.has_value(), c.single >= 0) << c.text;
    if (single) {
      EXPECT_EQ(*single, c.single) << c.text;
      EXPECT_EQ(SingleByteToken(*single), c.text);
    }
    auto dbl = IndexOfDoubleByteToken(c.text);
    EXPECT_EQ(dbl.has_value(), c.dictionary >= 0) << c.text;
    if (dbl) {
      EXPECT_EQ(*dbl, (DoubleByteTokenIndex{uint8_t(c.dictionary), uint8_t(c.index)})) << c.text;
      EXPECT_EQ(*GetDoubleToken(c.dictionary, c.index), c.text);
    }
  }
  // These digits need only have some single-byte code; unlike "4" above, their positions are not
  // pinned here.
  for (const char* digit : {"0", "1", "2", "3", "7"}) EXPECT_TRUE(IndexOfSingleToken(digit)) << digit;
}

TEST(Token, TablesAreCompleteAndDistinct) {
  // Shared by both loops, so a text with both a one-byte and a two-byte code would fail the
  // insert.
  std::set<std::string_view> seen;
  EXPECT_EQ(SingleByteToken(0), "");
  for (int i = 1; i < SingleByteTokenCount; ++i) {
    auto t = SingleByteToken(uint8_t(i));
    ASSERT_FALSE(t.empty()) << i;
    EXPECT_TRUE(seen.insert(t).second) << t;
    EXPECT_EQ(IndexOfSingleToken(t), uint8_t(i));
  }
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      auto t = GetDoubleToken(d, i);
      ASSERT_TRUE(t.has_value());
      ASSERT_FALSE(t->empty());
      EXPECT_TRUE(seen.insert(*t).second) << *t;
      EXPECT_EQ(IndexOfDoubleByteToken(*t), (DoubleByteTokenIndex{uint8_t(d), uint8_t(i)}));
      EXPECT_FALSE(IndexOfSingleToken(*t));
    }
  }
  // Entry 0 is left out, which gives 235 + 4 * 256 = 1259 distinct texts.
  EXPECT_EQ(seen.size(), 235u + 1024u);
}

TEST(Token, DoubleTokenBounds) {
  EXPECT_EQ(GetDoubleToken(4, 0).error().What(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(GetDoubleToken(-1, 3).error().What(), "index out of double byte token bounds -1-3");
  // The message names the dictionary first and the rejected index last; 256 is one past the end.
  EXPECT_EQ(GetDoubleToken(0, 256).error().What(), "index out of double byte token index 0 bounds 256");
  EXPECT_EQ(GetDoubleToken(2, -1).error().What(), "index out of double byte token index 2 bounds -1");
}

}  // namespace
}  // namespace corvimbel::binary::token
