// The attachment check over real folders, files and links.
#include "internal/queue/attachment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "internal/platform/file.h"

namespace velqor::queue {
namespace {

namespace fs = std::filesystem;

// A temporary folder with an allowed folder "exports" and another, "outside", beside it.
class Attachment : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velqor-attach-" + base::HexEncode(base::SecureRandomBytes(8)));
    allowed = dir / "exports";
    fs::create_directories(allowed);
    fs::create_directories(dir / "outside");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string File(const fs::path& p, size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }

  fs::path dir, allowed;
};

TEST_F(Attachment, CheckFileRules) {
  std::vector<std::string> dirs = {(dir / "nope").string(), allowed.string()};
  std::string ok = File(allowed / "a.pdf", 10);
  fs::create_directories(allowed / "..dots");
  std::string dots = File(allowed / "..dots" / "b.pdf", 10);
  std::string out = File(dir / "outside" / "c.pdf", 10);
  fs::create_directories(allowed / "sub");
  // Links need a right that Windows accounts lack by default (and Wine cannot make
  // them): their cases run where they can be made.
  std::error_code link_err;
  fs::create_symlink(out, allowed / "link.pdf", link_err);
  if (!link_err) fs::create_directory_symlink(dir / "outside", allowed / "sub" / "away", link_err);
  if (!link_err) fs::create_directory_symlink(allowed, dir / "alias", link_err);
  File(allowed / "exact", 1000);
  File(allowed / "over", 1001);
  struct Case {
    std::string path;
    std::string want;  // "" = accepted
  };
  std::vector<Case> cases = {
      {ok, ""},
      {dots, ""},
      {(allowed / "sub" / ".." / "a.pdf").string(), ""},
      {(allowed / "exact").string(), ""},
      {(allowed / "over").string(), "file is too large"},
      {(allowed / ".." / "outside" / "c.pdf").string(), "file is not in an allowed folder"},
      {out, "file is not in an allowed folder"},
      {(dir / "outside" / "missing.pdf").string(), "file not found"},
      {(allowed / "sub").string(), "file not found"},
      {"", "file is not in an allowed folder"},
      {"exports/a.pdf", "file is not in an allowed folder"},
      {"\\\\server\\share\\a.pdf", "file is not in an allowed folder"},
      {"//server/share/a.pdf", "file is not in an allowed folder"},
      {"C:exports\\a.pdf", "file is not in an allowed folder"},
      {"C:\\exports\\a.pdf", "file not found"},
      {allowed.string() + "\\..\\outside\\c.pdf", "file is not in an allowed folder"},
  };
  if (!link_err) {
    cases.push_back({(dir / "alias" / "a.pdf").string(), ""});
    cases.push_back({(allowed / "link.pdf").string(), "file is not in an allowed folder"});
    cases.push_back({(allowed / "sub" / "away" / "c.pdf").string(), "file is not in an allowed folder"});
  }
  for (const auto& c : cases) {
    auto got = checkFile(c.path, dirs, 1000);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().What();
      EXPECT_EQ(*got, fs::canonical(c.path).string());
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().What(), c.want) << c.path;
    }
  }
  // Backslashes are separators: the resolved path uses the system's.
  auto back = checkFile(allowed.string() + "\\a.pdf", dirs, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ok);
  EXPECT_TRUE(checkFile((allowed / "over").string(), dirs, 0));
}

// An allowed folder replaced after it was pinned, by another folder or by a link
// elsewhere, allows nothing any more: a send is refused as outside the folders.
TEST_F(Attachment, CheckFileRefusesAnAllowedFolderReplacedSinceItWasPinned) {
  std::vector<std::string> dirs = {base::PathText(allowed)};
  std::string ok = File(allowed / "a.pdf", 10);
  fs::create_directories(dir / "elsewhere");
  File(dir / "elsewhere" / "a.pdf", 10);
  platform::PinnedFolders pins;
  pins.Pin({allowed});
  ASSERT_TRUE(checkFile(ok, dirs, 0, &pins));
  fs::rename(allowed, dir / "moved");
  fs::create_directories(allowed);
  File(allowed / "a.pdf", 10);
  auto got = checkFile(ok, dirs, 0, &pins);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "file is not in an allowed folder");
  EXPECT_TRUE(checkFile(ok, dirs, 0));  // without pins the new folder counts
  fs::remove_all(allowed);
  std::error_code link_err;
  fs::create_directory_symlink(dir / "elsewhere", allowed, link_err);
  if (link_err) GTEST_SKIP() << "this system's library makes no links (the platform's own tests make Windows links)";
  got = checkFile(ok, dirs, 0, &pins);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "file is not in an allowed folder");
}

}  // namespace
}  // namespace velqor::queue
