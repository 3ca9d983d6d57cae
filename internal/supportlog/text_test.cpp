/*
 * Checks the masking rules of the support log with tables of input and wanted output, run through
 * Mask, text::Clean and Scrub. A failing row prints its input, which finds it in the table.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "internal/supportlog/supportlog.h"
#include "internal/supportlog/text.h"

namespace velqor::supportlog {
namespace {

// Separators drop out with the other non-digits: the first row holds 12 digits, so 12 - 5 = 7
// stars stand before the last five. Up to five digits come back as they are.
TEST(Mask, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"+91 98765 43210", "*******43210"},
      {"123456789", "****56789"},
      {"12-34", "1234"},
      {"12345", "12345"},
      {"no digits", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.in;
}

// Nine digits fall short of a run of ten and stay; the comma parts two runs, which are masked
// separately.
TEST(Clean, LinesAndMasking) {
  struct Case {
    const char* in;
    bool mask;
    const char* want;
  } cases[] = {
      {"  a\nb\tc\u2028d\u2029e\r  ", true, "a b c d e"},
      {"call +919876543210 now", true, "call *******43210 now"},
      {"run 123456789 stays", true, "run 123456789 stays"},
      {"two 1234567890,12345678901", true, "two *****67890,******78901"},
      {"+919876543210", false, "+919876543210"},
      {"bad \xff byte", true, "bad \uFFFD byte"},
      {"\u00a0 nbsp ends \u3000", true, "nbsp ends"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Clean(c.in, c.mask), c.want) << c.in;
  EXPECT_EQ(base::ToLower("F0012 SENT Ärger"), "f0012 sent ärger");
}

// In "token=basic" no blank follows the scheme word, so it counts as the value itself. "mytoken"
// stays because the key word must begin at a word boundary.
TEST(Scrub, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"password: hunter2 and more", "[removed] and more"},
      {"PassWord=x", "[removed]"},
      {"api-key = abc123", "[removed]"},
      {"Authorization: Basic dXNlcjpwYXNz", "[removed]"},
      {"authorization: Bearer eyJhbGciOi.x.y rest", "[removed] rest"},
      {"token=basic", "[removed]"},
      {"mytoken: kept", "mytoken: kept"},
      {"send to 919876543210@s.whatsapp.net failed", "send to *******43210 failed"},
      {"mail asha.k+x@example.co.in please", "mail [e-mail removed] please"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velqor::supportlog
