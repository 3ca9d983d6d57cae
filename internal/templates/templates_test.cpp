/*
 * Pins down caption rendering from the raw caption to the finished message, then each stage alone:
 * reading the tags, choosing the built-in body, resolving choice groups and filling placeholders.
 * Most expectations use a fixed pick, so the text is the same on each run; only the last check of
 * the Spin test draws at random. The order of the stages matters to the expected texts: groups are
 * resolved before values go in, so braces inside a customer's name survive.
 */
#include "internal/templates/templates.h"

#include <gtest/gtest.h>

#include <set>

namespace velqor::templates {
namespace {

// Each row gives the raw caption, the voucher type and the full expected text. Placeholders
// without a value stay visible in the result, which is why the bare marker yields the body with
// all its brackets.
TEST(Templates, RenderCaptionExamples) {
  struct Case {
    std::string raw, type, want;
  } cases[] = {
      {"__TEMPLATE__", "sale",
       "Dear [CustomerName],\nPlease find your invoice [VoucherNo] dated [Date] for amount [Amount].\nThank "
       "you,\n[CompanyName]"},
      {"__TEMPLATE__[VoucherNo]S-12[Date]1-Apr-2025[Amount]1,180.00[CustomerName]Asha Traders[CompanyName]Om Stores",
       "sale",
       "Dear Asha Traders,\nPlease find your invoice S-12 dated 1-Apr-2025 for amount 1,180.00.\nThank you,\nOm "
       "Stores"},
      // A tag out of key order is not recognised: the date is lost.
      {"__TEMPLATE__[Date]1-Apr-2025[VoucherNo]S-12", "sale",
       "Dear [CustomerName],\nPlease find your invoice S-12 dated [Date] for amount [Amount].\nThank "
       "you,\n[CompanyName]"},
      {" __TEMPLATE__[VoucherNo]1", "sale", " __TEMPLATE__[VoucherNo]1"},
      {"__template__[VoucherNo]1", "sale", "__template__[VoucherNo]1"},
      {"__TEMPLATE__[VoucherNo]D-1", "no_such_type",
       "Dear [CustomerName],\nPlease find document D-1 dated [Date].\nRegards,\n[CompanyName]"},
      {"__TEMPLATE__[VoucherNo]D-1", "",
       "Dear [CustomerName],\nPlease find document D-1 dated [Date].\nRegards,\n[CompanyName]"},
      {"__TEMPLATE__[CustomerName]Ravi", "reminder",
       "Dear Ravi,\n\nThis is a reminder that Rs. [Amount] is overdue to [CompanyName].\n\n[BillList]\n\nKindly "
       "arrange the payment at your earliest convenience. If you have already paid, please ignore this "
       "message.\n\nRegards,\n[CompanyName]"},
      // A value holding a choice group or a placeholder is inserted literally.
      {"__TEMPLATE__[VoucherNo]S-1[CustomerName]{A|B} [VoucherNo]", "sale",
       "Dear {A|B} [VoucherNo],\nPlease find your invoice S-1 dated [Date] for amount [Amount].\nThank "
       "you,\n[CompanyName]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderCaption(c.raw, c.type, FirstPick), c.want) << c.raw;
}

TEST(Templates, ParseValues) {
  // Text between the marker and the first tag belongs to no value and is dropped. The second
  // [VoucherNo] comes after Narration, the last key in the order, so it stays part of that value.
  auto v = Parse("__TEMPLATE__lead-in[VoucherNo]1[Amount] 500 [Narration]a\nb[VoucherNo]x");
  // Must stop the test here, since the next lines dereference the optional.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Values{{"VoucherNo", "1"}, {"Amount", " 500 "}, {"Narration", "a\nb[VoucherNo]x"}}));
  EXPECT_EQ(v->at("Amount").size(), 5u);
  // The marker alone is a template with no values, which differs from nullopt for a caption that
  // is no template.
  EXPECT_TRUE(Parse("__TEMPLATE__")->empty());
  EXPECT_FALSE(Parse("__TEMPLATE").has_value());
}

TEST(Templates, DefaultBodies) {
  EXPECT_EQ(Default("stock_journal"), "Stock journal [VoucherNo] dated [Date] has been recorded.\n[CompanyName]");
  EXPECT_EQ(Default("SALE"), Default("other"));  // matching is exact
  EXPECT_TRUE(Default("reminder").starts_with("{Dear|Hello} [CustomerName],"));
}

TEST(Templates, Spin) {
  // Picks the highest valid index, so together with FirstPick both ends of the range are covered.
  auto last = [](int n) { return n - 1; };
  struct Case {
    std::string in, first, last;
  } cases[] = {
      {"{a}", "{a}", "{a}"},
      {"{|x}", "", "x"},
      {"{a|{b|c}}", "{a|b}", "{a|c}"},
      {"x{a|b|c}y{d|e}z", "xaydz", "xcyez"},
      {"{}", "{}", "{}"},
      {"no groups", "no groups", "no groups"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Spin(c.in, FirstPick), c.first) << c.in;
    EXPECT_EQ(Spin(c.in, last), c.last) << c.in;
  }
  // Shows that pick is asked once per group, from left to right, with that group's option count.
  std::vector<int> asked;
  Spin("{a|b}{c|d|e}", [&](int n) {
    asked.push_back(n);
    return 0;
  });
  EXPECT_EQ(asked, (std::vector<int>{2, 3}));
  EXPECT_TRUE(Spin(Default("reminder"), FirstPick).starts_with("Dear "));

  std::set<std::string> seen;
  // With three equally likely options, 200 draws miss one of them with a chance far below one in
  // 10^30, so the test does not fail by luck.
  for (int i = 0; i < 200; ++i) seen.insert(Spin("{a|b|c}", RandomPick));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

TEST(Templates, Render) {
  // The empty Amount must still replace its placeholder, and the VoucherNo value looks like a
  // placeholder to show that inserted text is not expanded.
  Values v{{"Amount", ""}, {"VoucherNo", "[Date]"}, {"Date", "1-Apr"}};
  EXPECT_EQ(Render("[Voucher No] [VoucherNo2] [Other] [Amount]. [VoucherNo] [Date] [date]", v),
            "[Voucher No] [VoucherNo2] [Other] . [Date] 1-Apr [date]");
  // The outer brackets enclose a bracket, not letters only, so just the inner [Date] is replaced.
  EXPECT_EQ(Render("[[Date]]", v), "[1-Apr]");
}

}  // namespace
}  // namespace velqor::templates
