#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Unicode, SimpleLower) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},     {U'z', U'z'},       {U'1', U'1'},         {0xC4, 0xE4},     // Ä
      {0x3A3, 0x3C3},   {0x130, U'i'},      {0x212A, U'k'},       {0x2126, 0x3C9},  // Σ İ Kelvin Ohm
      {0x1C5, 0x1C6},   {0x216B, 0x217B},   {0x24B6, 0x24D0},     {0x1E9E, 0xDF},   // ǅ Ⅻ Ⓐ ẞ
      {0x410, 0x430},   {0x10400, 0x10428}, {0xDF, 0xDF},         {0x3C3, 0x3C3},   // А 𐐀 ß σ
      {0xFFFD, 0xFFFD}, {0xD800, 0xD800},   {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleLower(c.in)), static_cast<uint32_t>(c.want)) << std::hex << uint32_t(c.in);
  }
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t r;
    bool printable, format;
  } cases[] = {
      {U'a', true, false},    {U'~', true, false},      {U' ', false, false},     {0x7F, false, false},
      {0xA0, false, false},   {0xAD, false, true},      {0x300, true, false},     {0x20AC, true, false},
      {0x200B, false, true},  {0x202E, false, true},    {0xFEFF, false, true},    {0x2028, false, false},
      {0xE000, false, false}, {0xD800, false, false},   {0x378, false, false},    {0x1F600, true, false},
      {0xE0001, false, true}, {0x10FFFF, false, false}, {0x110000, false, false}, {0x0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrintableRune(c.r), c.printable) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsFormatRune(c.r), c.format) << std::hex << uint32_t(c.r);
  }
}

TEST(Unicode, UTF16ToUTF8) {
  struct Case {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"h\u00E9\u20AC", "h\u00E9\u20AC"},
      {std::u16string{0xD83D, 0xDE00}, "\U0001F600"},
      {std::u16string{u'a', 0xD83D}, "a\uFFFD"},
      {std::u16string{0xDE00, u'b'}, "\uFFFDb"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\U0001F600"},
      {std::u16string{0xDE00, 0xD83D}, "\uFFFD\uFFFD"},
      {std::u16string{u'x', 0, u'y'}, std::string("x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF16ToUTF8(c.in), c.want);
}

TEST(Unicode, Windows1252ToUTF8) {
  EXPECT_EQ(Windows1252ToUTF8(""), "");
  EXPECT_EQ(Windows1252ToUTF8("caf\xE9 \x80\x9F"), "caf\u00E9 \u20AC\u0178");
  EXPECT_EQ(Windows1252ToUTF8(std::string("\x81\x8D\x8F\x90\x9D\0", 6)),
            std::string("\u0081\u008D\u008F\u0090\u009D\0", 11));
}

}  // namespace
}  // namespace base
