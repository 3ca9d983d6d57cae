#include "base/pathtext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace base {
namespace {

namespace fs = std::filesystem;

// A Devanagari or Tamil name made from its UTF-8 text is the name the system lists:
// the file written under it is found again by listing the folder, its listed name
// gives back the same text, and it opens by that text. (A path made from a plain
// std::string reads the text in the code page on Windows and misses the file.)
TEST(PathText, NonASCIINamesRoundTripThroughTheSystem) {
  const fs::path dir = fs::path(testing::TempDir()) / "velqor-pathtext";
  fs::remove_all(dir);
  const std::string folder = "\xE0\xA4\xA1\xE0\xA5\x87\xE0\xA4\x9F\xE0\xA4\xBE";               // "डेटा"
  for (const std::string& name : {std::string("\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2-1.json"),  // "बिल-1.json"
                                  std::string("\xE0\xAE\xAA\xE0\xAE\xBF\xE0\xAE\xB2\xE0\xAF\x8D.pdf"),  // "பில்.pdf"
                                  std::string("plain.txt")}) {
    SCOPED_TRACE(name);
    const fs::path sub = dir / U8Path(folder);
    fs::create_directories(sub);
    const std::string text = PathText(sub) + "/" + name;
    std::FILE* f = OpenFile(U8Path(text), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3u);
    ASSERT_EQ(std::fclose(f), 0);

    std::vector<std::string> listed;
    for (const auto& de : fs::directory_iterator(sub)) listed.push_back(PathText(de.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_EQ(PathText(U8Path(text).filename()), name);
    {
      // Closed before the removal below: Windows keeps an open file in place.
      std::ifstream in(sub / U8Path(name), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
    }
    f = OpenFile(U8Path(text), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::remove_all(sub);
  }
  EXPECT_EQ(OpenFile(dir / "missing" / "x", "rb"), nullptr);
  fs::remove_all(dir);
}

// Windows-written names are read alike on every system: the last element follows the
// last separator of either kind.
TEST(PathText, BaseNameTakesTheLastElementOfEitherSeparator) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\exports\\Tally\\INV-7.pdf", "INV-7.pdf"},
      {"/srv/exports/photo.png", "photo.png"},
      {"\\\\NAS\\Tally/mixed.pdf", "mixed.pdf"},
      {"plain", "plain"},
      {"C:photo.png", "C:photo.png"},  // a drive is not a separator
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
}

TEST(PathText, FileNameDropsADrive) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\exports\\INV-7.pdf", "INV-7.pdf"},
      {"C:photo.png", "photo.png"},
      {"d:", ""},
      {"1:x", "1:x"},  // not a drive letter
      {"dir/", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileName(c.in), c.want) << c.in;
}

TEST(PathText, CleanElementsByText) {
  struct Case {
    std::string_view in;
    char sep;
    bool rooted;
    std::string want;
  } cases[] = {
      {"a//b/./c/", '/', false, "a/b/c"},
      {"a/../../b", '/', false, "../b"},  // ".." climbs above a relative start
      {"../..", '/', false, "../.."},
      {"/../a/..", '/', true, "/"},  // and is dropped at a root
      {"assets/../../etc/passwd", '/', true, "/etc/passwd"},
      {"", '/', false, "."},
      {"", '/', true, "/"},
      {"a\\b/c", '/', false, "a\\b/c"},                          // '/' alone separates with sep '/'
      {"\\Tally/Data\\\\.\\x", '\\', true, "\\Tally\\Data\\x"},  // both separate with sep '\'
      {"a\\..", '\\', false, "."},
      {"\\", '\\', true, "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanElements(c.in, c.sep, c.rooted), c.want) << c.in;
}

}  // namespace
}  // namespace base
