/*
 * Checks the trimming, case and splitting helpers with literal inputs, mostly at the edges: empty
 * strings, malformed UTF-8, and Unicode spaces that one trimmer removes and the other keeps.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimASCIISpaceKeepsOtherBytes) {
  EXPECT_EQ(TrimASCIISpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space stays
  EXPECT_EQ(TrimASCIISpace("   "), "");
  EXPECT_EQ(TrimASCIISpace(""), "");
  // The \r is not in the cutset, so it stops the right-hand trim and shields the space and tab
  // before it.
  EXPECT_EQ(Trim(" \t a\t b \t\r", " \t"), "a\t b \t\r");
  EXPECT_EQ(Trim("xx", "x"), "");
}

// In the case with \xff the trailing space goes, then the lone byte decodes to U+FFFD, which is
// not white space, and trimming stops there.
TEST(Strings, TrimSpaceLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},  {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x89", "x"},  // no-break space, ideographic space, thin space
      {"\t\n", ""},        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"x\xff ", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(ToLowerASCII("HKLM\\Ä"), "hklm\\Ä");
  // The invalid byte grows into the three bytes of U+FFFD, so the result can be longer than the
  // input.
  EXPECT_EQ(ToLower("ÄÖ ΣX\xFF"), "äö σx\uFFFD");
  EXPECT_TRUE(EqualFoldASCII("Software", "SOFTWARE"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
}

TEST(Strings, SplitKeepsEveryPiece) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    char sep;
    V want;
  } cases[] = {
      {"pdf,jpg,png", ',', {"pdf", "jpg", "png"}},
      {"", ',', {""}},
      {",", ',', {"", ""}},
      {"a,,b,", ',', {"a", "", "b", ""}},
      {" a ; b", ';', {" a ", " b"}},  // no trimming
      {"a,b", ';', {"a,b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, c.sep), c.want) << c.in;
}

}  // namespace
}  // namespace base
