#include "internal/sqlitedsn/sqlitedsn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sqlite.h"
#include "testing/testenv/testenv.h"

namespace velqor::sqlitedsn {
namespace {

namespace fs = std::filesystem;

TEST(File, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\data\\app.db", "file:///C:/data/app.db"},
      {"\\\\server\\share\\x.db", "file:////server/share/x.db"},
      {"/var/lib/velqor/app.db", "file:///var/lib/velqor/app.db"},
      {"C:/mixed\\slashes/app.db", "file:///C:/mixed/slashes/app.db"},
      {"/odd/50%?x#y/app.db", "file:///odd/50%25%3fx%23y/app.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(File(c.in), c.want) << c.in;
}

TEST(File, RelativeIsMadeAbsolute) {
  // The same address as the full path of this system (its forms are checked above).
  const std::string abs = (fs::current_path() / "data" / "app.db").string();
  EXPECT_EQ(File("data/app.db"), File(abs));
  EXPECT_TRUE(File("data/app.db").ends_with("/data/app.db")) << File("data/app.db");
}

// A folder whose name holds the URI's special characters must open the file inside
// it, not a file named after the text before "?" or "#".
TEST(File, OpensTheNamedFile) {
  fs::path root = fs::temp_directory_path() / ("sqlitedsn-" + std::to_string(testenv::Pid()));
  fs::remove_all(root);
  // Windows allows no "?" in a name: there the folder holds the other two.
  std::string name = "a%20b?mode=ro#frag";
  std::error_code ec;
  fs::create_directories(root / name, ec);
  if (ec) {
    name = "a%20b#mode=ro";
    fs::create_directories(root / name);
  }
  fs::path dir = root / name;
  fs::path db = dir / "app.db";
  {
    auto h = base::sqlite::DB::Open(File(db.string()));
    ASSERT_TRUE(h) << h.error().What();
    ASSERT_TRUE((*h)->Exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*h)->Close());
  }
  EXPECT_TRUE(fs::exists(db));
  EXPECT_FALSE(fs::exists(root / "a b"));
  EXPECT_FALSE(fs::exists(root / "a%20b"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{name});
  fs::remove_all(root);
}

}  // namespace
}  // namespace velqor::sqlitedsn
