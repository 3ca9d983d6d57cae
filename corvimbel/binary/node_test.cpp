/*
 * Checks how a Node tree is walked, how Attrs behaves as a sorted map, and how the attribute
 * getter turns values into strings, JIDs, numbers, truth values and times. Where a getter test
 * covers both outcomes, the good reads come first and must leave the getter OK; the bad reads then
 * give zero values while their errors pile up in call order. The getter keeps these errors between
 * calls, so moving or adding a bad read shifts the indexes checked after it. The last test fixes
 * the text of a joined error list.
 */
#include <gtest/gtest.h>

#include "corvimbel/binary/node.h"

namespace corvimbel::binary {
namespace {

using types::JID;

Node Leaf(std::string tag, Attrs attrs = {}) { return Node{std::move(tag), std::move(attrs), {}}; }

TEST(Node, Navigation) {
  Node tree{"iq",
            {},
            std::vector<Node>{
                Node{"a", {{"n", "1"}}, std::vector<Node>{Leaf("c")}},
                Node{"a", {{"n", "2"}}, std::vector<Node>{Leaf("b")}},
                Leaf("x"),
            }};
  EXPECT_EQ(tree.GetChildren().size(), 3u);
  auto as = tree.GetChildrenByTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[1].Attrs.at("n"), Value("2"));
  // Tags are compared with regard to case: "A" finds nothing, though two children are tagged "a".
  EXPECT_TRUE(tree.GetChildrenByTag("A").empty());

  // The first "a" has no "b": the walk stops there, although the second "a" has one.
  auto [stopped, ok] = tree.GetOptionalChildByTag("a", "b");
  EXPECT_FALSE(ok);
  // Addresses are compared, not contents: a failed walk hands back the last node it reached, by
  // reference into the tree and not as a copy.
  EXPECT_EQ(&stopped, &tree.GetChildren()[0]);

  auto [found, found_ok] = tree.GetOptionalChildByTag("a", "c");
  EXPECT_TRUE(found_ok);
  EXPECT_EQ(found.Tag, "c");

  // An empty path succeeds at once and yields the starting node itself.
  auto [self, self_ok] = tree.GetOptionalChildByTag();
  EXPECT_TRUE(self_ok);
  EXPECT_EQ(&self, &tree);

  // This form has no success flag. A miss on the first step returns the starting node, so a caller
  // can't take the result for a child without looking at it.
  EXPECT_EQ(&tree.GetChildByTag("missing"), &tree);
  EXPECT_EQ(tree.GetChildByTag("x").Tag, "x");
  std::string tag = "a";
  EXPECT_EQ(tree.GetChildByTag(tag, std::string_view("c")).Tag, "c");

  // Byte content counts as having no children, so walking into it is a plain miss and not an
  // error.
  Node bytes{"enc", {}, Bytes{1, 2}};
  EXPECT_TRUE(bytes.GetChildren().empty());
  EXPECT_FALSE(bytes.GetOptionalChildByTag("a").second);
}

TEST(Attrs, SortedMapBehaviour) {
  Attrs a{{"b", "1"}, {"a", "2"}, {"b", "3"}};  // like std::map: the first "b" stays
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.begin()->first, "a");
  EXPECT_EQ(a.at("b"), Value("1"));
  EXPECT_THROW(a.at("zz"), std::out_of_range);
  a["c"] = 5;
  // The false in second means "a" was already there and its value was replaced; try_emplace below
  // also reports false but leaves the 5 in place.
  EXPECT_TRUE(a.insert_or_assign("a", "x").second == false);
  EXPECT_EQ(a.at("a"), Value("x"));
  EXPECT_FALSE(a.try_emplace("c", "ignored").second);
  EXPECT_EQ(a.erase("b"), 1u);
  EXPECT_EQ(a.erase("b"), 0u);
  EXPECT_EQ(a, (Attrs{{"a", "x"}, {"c", 5}}));

  for (size_t n : {3u, 40u}) {  // both sorting paths: the last of equal names wins
    std::vector<Attrs::value_type> pairs;
    // With n = 3 the names are k3, k2, k1, all different and in falling order. With n = 40 seven
    // names repeat: k5 comes at i = 0, 7, 14, 21, 28 and 35, so its value must end as 35.
    for (size_t i = 0; i < n; ++i) pairs.emplace_back("k" + std::to_string((n - i) % 7), Value(int64_t(i)));
    Attrs sorted = Attrs::FromUnsorted(pairs);
    std::string prev;
    for (const auto& [k, v] : sorted) {
      EXPECT_LT(prev, k);
      prev = k;
      int64_t last = -1;
      for (size_t i = 0; i < n; ++i) {
        if (pairs[i].first == k) last = int64_t(i);
      }
      EXPECT_EQ(v, Value(last)) << k;
    }
    EXPECT_EQ(sorted.size(), std::min<size_t>(n, 7));
  }
}

TEST(AttrUtility, StringsAndJIDs) {
  Node n{"message", {{"id", "abc"}, {"from", JID{"1", 0, 0, 0, types::DefaultUserServer}}, {"n", 5}}, {}};
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("id"), "abc");
  EXPECT_EQ(ag.JID("from"), (JID{"1", 0, 0, 0, types::DefaultUserServer}));
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalJID("missing"), std::nullopt);
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), JID{});
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error());

  // A missing attribute that isn't required reports false and records nothing, which is why only
  // four errors are counted below.
  EXPECT_EQ(ag.GetString("missing", false), std::make_pair(std::string(), false));
  EXPECT_EQ(ag.OptionalString("from"), "");  // wrong kind is recorded even when optional
  EXPECT_EQ(ag.OptionalJID("id"), std::nullopt);
  EXPECT_EQ(ag.String("n"), "");
  EXPECT_EQ(ag.JID("to"), JID{});
  EXPECT_FALSE(ag.OK());
  ASSERT_EQ(ag.Errors().size(), 4u);
  EXPECT_EQ(ag.Errors()[0].What(), "expected attribute 'from' to be string, but was types.JID");
  EXPECT_EQ(ag.Errors()[1].What(), "expected attribute 'id' to be JID, but was string");
  EXPECT_EQ(ag.Errors()[2].What(), "expected attribute 'n' to be string, but was int64");
  EXPECT_EQ(ag.Errors()[3].What(), "didn't find required JID attribute 'to'");

  Node bare{"iq", {}, {}};
  // A new getter starts with its own empty error list, so the four errors above don't show up
  // here.
  auto bg = bare.AttrGetter();
  EXPECT_EQ(bg.String("id"), "");
  base::Error err = bg.Error();
  EXPECT_EQ(err.What(), "[didn't find required attribute 'id']");
  ASSERT_NE(err.As<ErrorList>(), nullptr);
  EXPECT_EQ(err.As<ErrorList>()->errors.size(), 1u);
}

TEST(AttrUtility, Numbers) {
  Node n{"x",
         {{"plus", "+7"},
          {"neg", "-1"},
          {"big", "9223372036854775808"},
          {"u", "18446744073709551615"},
          {"word", "abc"},
          {"yes", "yes"},
          {"T", "T"},
          {"False", "False"}},
         {}};
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.GetInt64("plus", true), std::make_pair(int64_t(7), true));
  EXPECT_EQ(ag.Int("neg"), -1);
  EXPECT_EQ(ag.Uint64("u"), UINT64_MAX);
  EXPECT_EQ(ag.OptionalInt("absent"), 0);
  EXPECT_TRUE(ag.Bool("T"));
  EXPECT_FALSE(ag.Bool("False"));
  EXPECT_TRUE(ag.OK());

  EXPECT_EQ(ag.GetUint64("neg", true), std::make_pair(uint64_t(0), false));
  // 9223372036854775808 is one more than the largest int64_t. Passing false forgives only a
  // missing attribute: a value that is present but can't be parsed is still recorded.
  EXPECT_EQ(ag.GetInt64("big", false), std::make_pair(int64_t(0), false));
  EXPECT_EQ(ag.GetBool("yes", false), std::make_pair(false, false));
  EXPECT_EQ(ag.Int("word"), 0);
  ASSERT_EQ(ag.Errors().size(), 4u);
  EXPECT_EQ(ag.Errors()[0].What(),
            "failed to parse uint in attribute 'neg': \"-1\" is not a whole number without a sign");
  EXPECT_EQ(ag.Errors()[1].What(),
            "failed to parse int in attribute 'big': \"9223372036854775808\" is out of the range of a signed "
            "64-bit number");
  EXPECT_EQ(ag.Errors()[2].What(),
            "failed to parse bool in attribute 'yes': \"yes\" is not a truth value "
            "(1, t, true, 0, f or false)");
  EXPECT_EQ(ag.Errors()[3].What(), "failed to parse int in attribute 'word': \"abc\" is not a whole number");
  EXPECT_TRUE(ag.Errors()[0].Cause());  // the parse error stays attached
}

TEST(AttrUtility, Times) {
  using namespace std::chrono;
  Node n{"x", {{"zero", "0"}, {"neg", "-5"}, {"t", "1700000000"}, {"ms", "1700000000123"}, {"msneg", "-1"}}, {}};
  auto ag = n.AttrGetter();
  // Zero reads as the default base::Time, the same value an absent optional attribute gives; only
  // the flag of the Get form tells the two apart.
  EXPECT_EQ(ag.GetUnixTime("zero", true), std::make_pair(base::Time{}, true));
  EXPECT_EQ(ag.UnixTime("neg"), base::Time{} - seconds(5));
  EXPECT_EQ(ag.UnixTime("t"), base::Time{seconds(1700000000)});
  EXPECT_EQ(ag.UnixMilli("ms"), base::Time{milliseconds(1700000000123)});
  EXPECT_EQ(ag.UnixMilli("msneg"), base::Time{} - milliseconds(1));
  EXPECT_EQ(ag.GetUnixMilli("zero", true), std::make_pair(base::Time{}, true));
  EXPECT_EQ(ag.OptionalUnixTime("absent"), base::Time{});
  EXPECT_TRUE(ag.OK());
}

TEST(ErrorList, Text) {
  ErrorList list{{base::Error("first"), base::Error("second")}};
  EXPECT_EQ(list.AsError().What(), "[first second]");
  EXPECT_EQ(ErrorList{}.Text(), "[]");
}

}  // namespace
}  // namespace corvimbel::binary
