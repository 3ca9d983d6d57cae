/*
 * Pins the number rules at three levels: single inputs through Phone, whole texts through
 * Recipients, and the country codes that ValidCountryCode takes or refuses. The cases need no
 * fixture, because the functions depend on their arguments alone.
 */
#include "internal/normalize/normalize.h"

#include <gtest/gtest.h>

namespace velqor::normalize {
namespace {

TEST(Phone, Cases) {
  struct Case {
    const char* raw;
    const char* isd;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"+91 98765-43210", "91", "919876543210"},
      {"9876543210", "91", "919876543210"},
      {"09876543210", "91", "919876543210"},
      {"19876543210", "91", "19876543210"},
      {"00919876543210", "91", "00919876543210"},
      {"(022) 1234.5678", "91", "912212345678"},
      {"9876543210", "1234", "12349876543210"},
      {"9876543210", "", "9876543210"},
      {"1234567", "91", nullptr},
      {"12345678", "91", "12345678"},
      {"123456789012345", "91", "123456789012345"},
      {"1234567890123456", "91", nullptr},
      {"no digits here", "91", nullptr},
      {"", "91", nullptr},
      // Arabic-Indic digits are not ASCII digits.
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660", "91", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Phone(c.raw, c.isd);
    if (c.want == nullptr) {
      // The message reads *got only when the assertion fails, which is when there is a value to
      // show.
      ASSERT_FALSE(got.has_value()) << c.raw << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrInvalidNumber));
      EXPECT_EQ(got.error().What(), "invalid contact number");
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(Recipients, SplitsDeduplicatesAndKeepsInvalid) {
  // The first two entries both become 919876543210, so one is kept; x has no digits and fails.
  auto r = Recipients({"9876543210,+91 9876543210;x", ""}, "91");
  EXPECT_EQ(r.valid, (std::vector<std::string>{"919876543210"}));
  EXPECT_EQ(r.invalid, (std::vector<std::string>{"x"}));

  // The CR and LF are two separators, and the empty piece between them lands in neither list.
  r = Recipients({"9876543210\r\n9123456789"}, "91");
  EXPECT_EQ(r.valid, (std::vector<std::string>{"919876543210", "919123456789"}));
  EXPECT_TRUE(r.invalid.empty());

  r = Recipients({" ,;\r\n , ", "\u00a0\u3000"}, "91");
  EXPECT_TRUE(r.valid.empty());
  EXPECT_TRUE(r.invalid.empty());

  // A blank is no separator; bad entries are trimmed (Unicode blanks too) and repeats kept.
  r = Recipients({"9876543210 9123456789", "\u00a0 bad \t", "bad"}, "91");
  // Together the two numbers make 20 digits, over the limit of 15, so the whole piece is refused.
  EXPECT_TRUE(r.valid.empty());
  EXPECT_EQ(r.invalid, (std::vector<std::string>{"9876543210 9123456789", "bad", "bad"}));
}

TEST(Normalize, CountryCodes) {
  for (const char* ok : {"1", "91", "1242", "9999"}) EXPECT_TRUE(ValidCountryCode(ok)) << ok;
  // The two Arabic-Indic digits take four bytes in UTF-8, so they pass the length check and fall
  // to the check of the first character.
  for (const char* bad : {"", "0", "091", "+91", "12345", "9 1", "٩١", "91\n"})
    EXPECT_FALSE(ValidCountryCode(bad)) << bad;
}

}  // namespace
}  // namespace velqor::normalize
