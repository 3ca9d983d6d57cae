/*
 * Checks the Windows-1252 decoder against a table and the UTF-16 decoder on surrogates.
 */
#include "base/charset.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Every Windows-1252 byte against the code page's published table.
TEST(Charset, Windows1252Table) {
  // Covers 0x80 to 0x9F, indexed by byte minus 0x80; outside that range a byte equals its code
  // point.
  const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                             0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                             0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string all;
  for (int c = 1; c < 256; c++) all += static_cast<char>(c);
  std::u16string want;
  for (int c = 1; c < 256; c++) want += (c >= 0x80 && c <= 0x9F) ? high[c - 0x80] : static_cast<char16_t>(c);
  std::string want8;
  for (char16_t u : want) {
    // Encoded by hand, so the expected text does not depend on the converter under test: 0x20AC
    // becomes E2 82 AC.
    if (u < 0x80)
      want8 += static_cast<char>(u);
    else if (u < 0x800)
      want8 += static_cast<char>(0xC0 | (u >> 6)), want8 += static_cast<char>(0x80 | (u & 0x3F));
    else
      want8 += static_cast<char>(0xE0 | (u >> 12)), want8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
          want8 += static_cast<char>(0x80 | (u & 0x3F));
  }
  EXPECT_EQ(DecodeWindows1252(all), want8);
  // The units are D800 DC00 DC00: the first two pair up as U+10000, and the low surrogate left
  // over becomes U+FFFD.
  EXPECT_EQ(DecodeUTF16(std::string("\x00\xD8\x00\xDC\x00\xDC", 6), true), "\U00010000\uFFFD");
}

}  // namespace
}  // namespace base
