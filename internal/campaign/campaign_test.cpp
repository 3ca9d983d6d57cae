/*
 * Pins down how numbers are normalised, how whole files are read and what the operator is told.
 * The Number table calls detail::number directly, while the Parse tests also run the delimiter
 * choice, CsvReader and the header lookup. Messages are compared word for word, so rewording one
 * in campaign.cpp means changing it here too.
 */
#include "internal/campaign/campaign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velqor::campaign {
namespace {

// A case with want set must succeed with that number; one with nullptr must fail with that reason.
// 0091 has an allowed length and fails on its leading zero, while 12345 fails on length.
// 98765432101234 has 14 digits and doesn't start with 91, so the code goes in front and the 16
// digits are too many.
TEST(Number, Rules) {
  struct Case {
    const char* cc;
    const char* num;
    const char* want;    // full number, or nullptr
    const char* reason;  // when want is nullptr
  } cases[] = {
      {"", "9876543210", "919876543210", nullptr},
      {"+91", "9876543210", "919876543210", nullptr},
      {"0091", "9876543210", nullptr, "the country code must be 1 to 4 digits, like 91"},
      {"12345", "9876543210", nullptr, "the country code must be 1 to 4 digits, like 91"},
      {"9a", "9876543210", nullptr, "the country code must be 1 to 4 digits, like 91"},
      {"91", "(0) 98765-43210", "919876543210", nullptr},
      {"91", "+919876543210", "919876543210", nullptr},
      {"91", "+91 98765\u00a043210", "919876543210", nullptr},
      {"1", "9876543210", "19876543210", nullptr},
      {"91", "98765/43210", nullptr, "the number may only have digits, spaces and dashes"},
      {"91", "+", nullptr, "the number may only have digits, spaces and dashes"},
      {"91", "++9876543210", nullptr, "the number may only have digits, spaces and dashes"},
      {"91", "", nullptr, "the number is empty"},
      {"91", "0000", nullptr, "the number is too short"},
      {"91", "98765432101234", nullptr, "the number is too long"},
  };
  for (const auto& c : cases) {
    // Fresh strings for each case, so no result can carry over from the one before.
    std::string full, reason;
    bool ok = detail::number(c.cc, c.num, "91", full, reason);
    if (c.want) {
      EXPECT_TRUE(ok) << c.cc << "|" << c.num << ": " << reason;
      EXPECT_EQ(full, c.want) << c.cc << "|" << c.num;
    } else {
      EXPECT_FALSE(ok) << c.cc << "|" << c.num << " gave " << full;
      EXPECT_EQ(reason, c.reason) << c.cc << "|" << c.num;
    }
  }
  std::string full, reason;
  EXPECT_FALSE(detail::number("", "9876543210", "091", full, reason));  // the default is checked too
  EXPECT_EQ(reason, "the country code must be 1 to 4 digits, like 91");
}

TEST(Parse, SampleFileWithBOM) {
  // The mark is a literal of its own because a hex escape takes every hex digit that follows:
  // joined up, \xBF would swallow the c of country_code.
  auto list = Parse(
      "\xEF\xBB\xBF"
      "country_code,number\r\n91,9876543210\r\n+91,98250 12345\r\n91,98-2501-2346\r\n",
      "91");
  ASSERT_TRUE(list.has_value()) << list.error().What();
  EXPECT_EQ(list->Rows, 3);
  EXPECT_EQ(list->Valid, 3);
  EXPECT_EQ(list->Invalid, 0);
  EXPECT_TRUE(list->Problems.empty());
  EXPECT_EQ(list->Numbers, (std::vector<std::string>{"919876543210", "919825012345", "919825012346"}));
}

TEST(Parse, HeaderForms) {
  // Padding, mixed case and the semicolon are tried in one header.
  auto list = Parse(" Country_Code ; Number \n91;9876543210\n", "91");
  ASSERT_TRUE(list.has_value()) << list.error().What();
  EXPECT_EQ(list->Numbers, std::vector<std::string>{"919876543210"});

  // Columns in another order, an extra column, the whole row in the problem.
  list = Parse("name,number,country_code\nAsha,12,91\n\"Ravi, Jr\",9876543210,\n", "91");
  ASSERT_TRUE(list.has_value()) << list.error().What();
  // The valid row is the quoted one: its comma stays inside the name cell, and its empty country
  // code takes the default 91. The other row gives 9112, only 4 digits.
  EXPECT_EQ(list->Valid, 1);
  ASSERT_EQ(list->Problems.size(), 1u);
  EXPECT_EQ(list->Problems[0].Row, 2);
  EXPECT_EQ(list->Problems[0].Value, "Asha,12,91");
  EXPECT_EQ(list->Problems[0].Reason, "the number is too short");

  // A repeated header name: its last occurrence counts.
  list = Parse("number,country_code,number\n1,91,9876543210\n", "91");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Numbers, std::vector<std::string>{"919876543210"});
}

// The three ErrEmpty cases take different ways: no bytes, only white space after the mark, and
// records whose cells are all blank, which is found out only after the read loop. In the last case
// the comma is chosen, so "country_code;number" is a single cell and neither column is found.
TEST(Parse, WholeFileErrors) {
  struct Case {
    std::string data;
    const base::Error* want;
  } cases[] = {
      {"", &ErrEmpty},
      {"\xEF\xBB\xBF \r\n\t", &ErrEmpty},
      {",,\n,\r\n", &ErrEmpty},
      {"country_code,number\n\xff\n", &ErrNotText},
      {"country_code,number\n\xed\xa0\x80\n", &ErrNotText},  // a surrogate
      {"phone,country\n1,2\n", &ErrNoHeader},
      // The delimiter comes from the first line even when it is empty.
      {"\ncountry_code;number\n91;9876543210\n", &ErrNoHeader},
  };
  for (const auto& c : cases) {
    auto list = Parse(c.data, "91");
    ASSERT_FALSE(list.has_value()) << base::Quote(c.data);
    EXPECT_TRUE(list.error().Is(*c.want)) << base::Quote(c.data) << ": " << list.error().What();
  }
  EXPECT_EQ(ErrNotText.What(), "The file is not plain text (UTF-8). Save it as \"CSV UTF-8\" and try again.");

  // A header with no rows under it is a success with zero counts, not ErrEmpty.
  auto list = Parse("country_code,number\n\n", "91");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Rows, 0);
  EXPECT_TRUE(list->Problems.empty());
}

TEST(Parse, CountsDuplicatesProblemsAndLines) {
  std::string data = "country_code,number\n\n91,98765 43210\n91,9876543210\n";
  for (int i = 0; i < 25; ++i) data += "91,bad" + std::to_string(i) + "\n";
  data += "91," + std::string(80, 'x') + "\n";
  data += "91,\u00e9\u00e9\u00e9" + std::string(70, 'y') + "\n";
  auto list = Parse(data, "91");
  ASSERT_TRUE(list.has_value());
  // 2 good rows, 25 short bad ones and 2 long ones make 29; the blank line isn't counted. The
  // second good row is the first one without its space, hence the duplicate.
  EXPECT_EQ(list->Rows, 29);
  EXPECT_EQ(list->Valid, 1);
  EXPECT_EQ(list->Duplicates, 1);
  EXPECT_EQ(list->Invalid, 27);
  ASSERT_EQ(list->Problems.size(), 20u);
  EXPECT_EQ(list->Problems[0].Row, 5);  // header, blank line and two good rows come first
  EXPECT_EQ(list->Problems[0].Value, "91,bad0");
  EXPECT_EQ(list->Problems[0].Reason, "the number may only have digits, spaces and dashes");

  // Needs a file of its own: above, the 20 places for problems were full before the long rows
  // came, so their shortened values were never stored.
  list = Parse("country_code,number\n91," + std::string(80, '7') + "\n91,\u00e9" + std::string(70, 'y') + "\n", "91");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Problems.size(), 2u);
  // "91," takes 3 of the 60 characters, which leaves 57 sevens before the ellipsis.
  EXPECT_EQ(list->Problems[0].Value, "91," + std::string(57, '7') + "\u2026");
  EXPECT_EQ(list->Problems[0].Reason, "the number is too long");
  // Characters, not bytes, are counted.
  EXPECT_EQ(list->Problems[1].Value, "91,\u00e9" + std::string(56, 'y') + "\u2026");
}

// The limit itself is allowed and one more sets the flag. Even then Numbers isn't cut to the
// limit.
TEST(Parse, TooMany) {
  for (int n : {5000, 5001}) {
    std::string data = "country_code,number\n";
    for (int i = 0; i < n; ++i) data += "91," + std::to_string(9000000000LL + i) + "\n";
    auto list = Parse(data, "91");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->Valid, n);
    EXPECT_EQ(list->Numbers.size(), static_cast<size_t>(n));
    EXPECT_EQ(list->TooMany, n > 5000);
  }
  EXPECT_EQ(TooManyMessage(5001),
            "The file has 5001 valid numbers. A campaign can have at most 5000; split the list into smaller files.");
}

TEST(Problem, JSON) {
  EXPECT_EQ(base::MarshalJSON(ToJSON(Problem{3, "91,<x>", "the number is too short"})),
            R"({"row":3,"value":"91,\u003cx\u003e","reason":"the number is too short"})");
}

}  // namespace
}  // namespace velqor::campaign
