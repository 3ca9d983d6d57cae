// The registry's behaviour on every system: a rooted registry on Windows keeps its
// keys under the current user's "Software\VelqorTest\<root>", here in files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "internal/platform/registry.h"
#include "testing/testenv/testenv.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a root of its own and removes what the test left there, both the files and, on
// Windows, the keys under the current user.
class RegistryCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps parallel runs apart, and the test's name keeps tests within one run
    // apart.
    root_ = fs::temp_directory_path() / ("velqor-reg-" + std::to_string(std::random_device{}()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    fs::remove_all(root_);
#ifdef _WIN32
    // Must turn the root into the same key name as Locate in registry_win.cpp does, with each
    // separator and colon read as '_'; otherwise the cleanup would look for another key and leave
    // the test's own behind.
    std::string name = root_.string();
    for (char& c : name) {
      if (c == '\\' || c == '/' || c == ':') c = '_';
    }
    (void)Registry({}).DeleteKey(Hive::CurrentUser, "Software\\VelqorTest\\" + name);
    // The result of DeleteKey is discarded because a test may have made no key at all; this check
    // is what catches keys left behind.
    EXPECT_FALSE(Registry({}).KeyExists(Hive::CurrentUser, "Software\\VelqorTest\\" + name));
#endif
  }
  fs::path root_;
};

// Walks one key through its whole life in order: missing, created, filled with each value type,
// read back, then emptied and deleted. Later steps rely on the values set by earlier ones.
TEST_F(RegistryCommonTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
  Registry reg(root_);
  // Nothing has been created yet, so a missing hive or key must give the same error as a missing
  // value.
  EXPECT_TRUE(reg.GetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret").error().Is(ErrNotExist));
  // Values need an existing key.
  EXPECT_TRUE(reg.SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", 1).error().Is(ErrNotExist));
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
  EXPECT_TRUE(reg.KeyExists(Hive::LocalMachine, "software\\velqor"));
  // The parent was never created by name; CreateKey made it on the way to the subkey.
  EXPECT_TRUE(reg.KeyExists(Hive::LocalMachine, "SOFTWARE"));
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", "abcd"));
  ASSERT_TRUE(reg.SetExpandString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir", "%ProgramData%\\Velqor"));
  ASSERT_TRUE(reg.SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", 17891));
  // 2^40 does not fit in 32 bits, so a QWord cut down to a DWord would come back as 0 and fail
  // below.
  ASSERT_TRUE(reg.SetQWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Big", 1ULL << 40));
  // The length is given because the first byte is zero; without it the string would be built
  // empty.
  ASSERT_TRUE(reg.SetBinary(Hive::LocalMachine, "SOFTWARE\\Velqor", "Blob", std::string("\x00\x01\xff", 3)));

  // Key and value are both asked for in another letter case than they were written in.
  EXPECT_EQ(*reg.GetString(Hive::LocalMachine, "Software\\VELQOR", "secret"), "abcd");
  EXPECT_EQ(*reg.GetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir"), "%ProgramData%\\Velqor");
  EXPECT_EQ(*reg.GetInteger(Hive::LocalMachine, "SOFTWARE\\Velqor", "PORT"), 17891u);
  EXPECT_EQ(*reg.GetInteger(Hive::LocalMachine, "SOFTWARE\\Velqor", "Big"), 1ULL << 40);
  // The value exists but holds a number, so the error must be the one for the type, not
  // ErrNotExist.
  EXPECT_TRUE(reg.GetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port").error().Is(ErrUnexpectedType));
  auto blob = reg.GetValue(Hive::LocalMachine, "SOFTWARE\\Velqor", "Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->type, ValueType::Binary);
  EXPECT_EQ(blob->bytes, std::string("\x00\x01\xff", 3));
  // Names keep the spelling of their last writer.
  auto names = reg.ValueNames(Hive::LocalMachine, "SOFTWARE\\Velqor");
  ASSERT_TRUE(names);
  // Secret, DataDir, Port, Big and Blob; the refused write of Port before the key existed must not
  // add a sixth.
  EXPECT_EQ(names->size(), 5u);

  // The other hive is separate.
  EXPECT_FALSE(reg.KeyExists(Hive::CurrentUser, "SOFTWARE\\Velqor"));

  ASSERT_TRUE(reg.DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", "port"));
  EXPECT_TRUE(reg.GetInteger(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port").error().Is(ErrNotExist));
  // Deleting twice is an error, not a silent success, and the first delete under "port" must have
  // removed "Port".
  EXPECT_TRUE(reg.DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port").error().Is(ErrNotExist));
  // Only the parent is named here; the next check shows that the subkey went with it.
  ASSERT_TRUE(reg.DeleteKey(Hive::LocalMachine, "SOFTWARE"));
  EXPECT_FALSE(reg.KeyExists(Hive::LocalMachine, "SOFTWARE\\Velqor"));
}

// Both forms read a key path by this one spelling, so a path written with slashes or
// doubled separators names the same key everywhere.
// The variable moves only the stand-in's folder: the Windows program keeps the
// machine's keys whatever its environment holds (tests give a root by constructing
// the registry with one, or name the key with -registry).
TEST(RegistryDefault, OnlyTheStandInFollowsTheRootVariable) {
  testenv::ScopedEnv env;
  const fs::path root = fs::temp_directory_path() / "velqor-reg-elsewhere";
  env.Set("VELQOR_REGISTRY_ROOT", root.string());
  EXPECT_EQ(Registry::Default().Root(), kRegistryStandIn ? root : fs::path());
  // Default must take its root from DefaultRoot, so code that asks for the folder alone learns the
  // one really used.
  EXPECT_EQ(Registry::DefaultRoot(), Registry::Default().Root());
  // A second value shows that the variable is read again at each call and not kept from the first.
  env.Set("VELQOR_REGISTRY_ROOT", (root / "second").string());
  EXPECT_EQ(Registry::Default().Root(), kRegistryStandIn ? root / "second" : fs::path());
}

// Covers a clean path, outer and doubled backslashes, forward slashes, and two inputs that leave
// nothing.
TEST(RegistryKeyPath, OneSpellingForEveryWayOfWritingIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SOFTWARE\\Velqor", "SOFTWARE\\Velqor"},
      {"\\SOFTWARE\\\\Velqor\\", "SOFTWARE\\Velqor"},
      {"Software/Velqor//Test/", "Software\\Velqor\\Test"},
      {"\\/\\", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanKeyPath(c.in), c.want) << c.in;
}

TEST(RegistryKeyPath, RootWordsAsPeopleWriteThem) {
  EXPECT_EQ(HiveNamed("HKLM"), Hive::LocalMachine);
  EXPECT_EQ(HiveNamed("hkcu"), Hive::CurrentUser);
  // Only the short root words are known; the system's long names are refused.
  EXPECT_EQ(HiveNamed("HKEY_LOCAL_MACHINE"), std::nullopt);
  EXPECT_EQ(HiveNamed(""), std::nullopt);
  EXPECT_EQ(KeyName(Hive::CurrentUser, "Software\\Velqor"), "HKCU\\Software\\Velqor");
  EXPECT_EQ(KeyName(Hive::LocalMachine, "SOFTWARE\\Velqor"), "HKLM\\SOFTWARE\\Velqor");
  using Key = std::optional<std::pair<Hive, std::string>>;
  EXPECT_EQ(ParseKeyName("hkcu\\Software\\Velqor"), (Key{{Hive::CurrentUser, "Software\\Velqor"}}));
  // KeyName and ParseKeyName must undo each other for a clean path.
  EXPECT_EQ(ParseKeyName(KeyName(Hive::LocalMachine, "SOFTWARE\\Velqor")),
            (Key{{Hive::LocalMachine, "SOFTWARE\\Velqor"}}));
  // A bare root word is a valid key name with an empty path, unlike an unknown root word, which
  // gives nothing.
  EXPECT_EQ(ParseKeyName("HKLM"), (Key{{Hive::LocalMachine, ""}}));
  EXPECT_EQ(ParseKeyName("HKEY_CURRENT_USER\\Software"), std::nullopt);
  // The first part is read as the root word, so a path without a hive is refused instead of
  // falling back to a default one.
  EXPECT_EQ(ParseKeyName("Software\\Velqor"), std::nullopt);
}

}  // namespace
}  // namespace velqor::platform
