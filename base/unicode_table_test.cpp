#include <gtest/gtest.h>

#include "base/unicode.h"
#include "base/unicode_table.h"

namespace base {
namespace {

// The tables the Windows build compiles in must say what ICU says for every code
// point; when Debian's ICU moves on, scripts/unicode-table.cpp makes it again.
TEST(UnicodeTable, AgreesWithICU) {
  int printable = 0, format = 0;
  for (char32_t r = 0; r <= 0x110000; ++r) {
    if (unicode_table::IsPrintable(r) != IsPrintableRune(r)) {
      ADD_FAILURE() << "printable class differs at U+" << std::hex << uint32_t(r);
      return;
    }
    if (unicode_table::IsFormat(r) != IsFormatRune(r)) {
      ADD_FAILURE() << "format class differs at U+" << std::hex << uint32_t(r);
      return;
    }
    if (unicode_table::SimpleLower(r) != SimpleLower(r)) {
      ADD_FAILURE() << "lower case differs at U+" << std::hex << uint32_t(r);
      return;
    }
    printable += IsPrintableRune(r);
    format += IsFormatRune(r);
  }
  EXPECT_GT(printable, 100000);
  EXPECT_GT(format, 100);
}

}  // namespace
}  // namespace base
