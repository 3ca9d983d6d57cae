#include "internal/app/svc/options.h"
#include "internal/app/svc/svc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testenv/testenv.h"

namespace velqor::app::svc {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

// A task that throws gives back an error naming it instead of ending the process.
TEST(Tasks, AThrowingTaskReportsAnError) {
  struct {
    std::function<base::Status()> body;
    std::string want;
  } cases[] = {
      {[]() -> base::Status { throw std::runtime_error("disk full"); },
       "the queue worker stopped on an unexpected failure: disk full"},
      {[]() -> base::Status { throw 3; }, "the queue worker stopped on an unexpected failure"},
      {[]() -> base::Status { return base::Fail("database is locked"); }, "database is locked"},
      {[] { return base::Ok(); }, ""},
  };
  for (const auto& c : cases) {
    base::Error e = runTask("the queue worker", c.body);
    EXPECT_EQ(e ? e.What() : "", c.want);
  }
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velqor-svcopt-" + std::to_string(testenv::Pid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    reg_ = std::make_unique<platform::Registry>(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::unique_ptr<platform::Registry> reg_;
};

TEST_F(OptionsTest, ParseRegistry) {
  struct Case {
    std::string text;
    bool ok;
    std::string err;
    Hive root;
    std::string path;
  } cases[] = {
      {"none", true, "", Hive::LocalMachine, ""},
      {"HKLM\\SOFTWARE\\Velqor", true, "", Hive::LocalMachine, "SOFTWARE\\Velqor"},
      {"hkcu\\Software\\VelqorTest", true, "", Hive::CurrentUser, "Software\\VelqorTest"},
      {"HKLM", false, "bad -registry value \"HKLM\"", Hive::LocalMachine, ""},
      {"HKLM\\", false, "bad -registry value \"HKLM\\\\\"", Hive::LocalMachine, ""},
      {"HKCR\\Software", false, "bad registry root \"HKCR\"", Hive::LocalMachine, ""},
  };
  for (const auto& c : cases) {
    auto r = parseRegistry(c.text, *reg_);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().What(), c.err);
      continue;
    }
    if (c.text == "none") {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    EXPECT_EQ((*r)->Root, c.root);
    EXPECT_EQ((*r)->Path, c.path);
  }
}

// An installed service's key is the build's, unless the product's registry key names
// another; tests and console runs give theirs directly (-update-key), and nothing in
// the environment changes it.
TEST_F(OptionsTest, PublisherKeyOrder) {
  struct Case {
    const char* given;
    const char* registry;  // nullptr: no value
    const char* built_in;
    std::string want;
  } cases[] = {
      {"", nullptr, "", ""},         {"", nullptr, "BUILT", "BUILT"}, {"", "REG", "BUILT", "REG"},
      {"", " \t", "BUILT", "BUILT"}, {"  ", "REG", "BUILT", "REG"},   {"GIVEN", "REG", "BUILT", "GIVEN"},
  };
  ASSERT_TRUE(reg_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
  testenv::SetEnv("VELQOR_UPDATE_KEY", "ENV");
  for (const auto& c : cases) {
    if (c.registry) {
      ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", kUpdateKeyValue, c.registry));
    } else {
      (void)reg_->DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", kUpdateKeyValue);
    }
    EXPECT_EQ(publisherKey(c.given, *reg_, c.built_in), c.want)
        << c.given << "|" << (c.registry ? c.registry : "-") << "|" << c.built_in;
  }
  testenv::UnsetEnv("VELQOR_UPDATE_KEY");
  ASSERT_TRUE(reg_->DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", kUpdateKeyValue));
  // The build's own key is the default; it is empty unless the build set one.
  EXPECT_EQ(publisherKey("", *reg_), kBuiltInUpdateKey);
}

TEST_F(OptionsTest, InstalledFoldersFillInWhatTheCommandLineLeftOut) {
  ASSERT_TRUE(reg_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
  ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir", "  C:\\Velqor\\data\\\\ "));
  ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DropDir", "C:\\Velqor\\drop"));
  ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DropShare", "ShopDrop"));
  EXPECT_EQ(folderFromRegistry(*reg_, Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir"), "C:\\Velqor\\data");
  EXPECT_EQ(folderFromRegistry(*reg_, Hive::LocalMachine, "SOFTWARE\\Velqor", "Missing"), "");
  EXPECT_EQ(folderFromRegistry(*reg_, Hive::LocalMachine, "SOFTWARE\\Nope", "DataDir"), "");

  auto p = parseOptions({}, *reg_);
  EXPECT_EQ(p.exit_code, -1);
  EXPECT_EQ(p.opts.dataDir, "C:\\Velqor\\data");
  EXPECT_EQ(p.opts.dropDir, "C:\\Velqor\\drop");
  // The share the installer made of that folder, so the dashboard names its real path.
  EXPECT_EQ(p.opts.dropShare, "ShopDrop");
  // An explicit option wins, each independently.
  p = parseOptions({"-data", "D"}, *reg_);
  EXPECT_EQ(p.opts.dataDir, "D");
  EXPECT_EQ(p.opts.dropDir, "C:\\Velqor\\drop");
  EXPECT_EQ(p.opts.dropShare, "ShopDrop");
  // Another folder than the installed one is not that share.
  p = parseOptions({"-drop", "E:\\Drop"}, *reg_);
  EXPECT_EQ(p.opts.dropShare, "");
  // Another spelling of the default key publishes there but reads no installed folders.
  p = parseOptions({"-registry", "HKLM\\software\\velqor"}, *reg_);
  EXPECT_NE(p.opts.dataDir, "C:\\Velqor\\data");
  EXPECT_EQ(p.opts.dropDir, "C:\\VelqorDrop");
}

TEST_F(OptionsTest, DefaultsHelpAndBadOptions) {
  testenv::UnsetEnv("ProgramData");
  auto p = parseOptions({}, *reg_);
  EXPECT_EQ(p.opts.dataDir, "Velqor");
  EXPECT_EQ(p.opts.port, 17891);
  EXPECT_EQ(p.opts.isd, "91");
  testenv::SetEnv("ProgramData", "C:\\ProgramData");
  EXPECT_EQ(parseOptions({}, *reg_).opts.dataDir, "C:\\ProgramData\\Velqor");
  testenv::UnsetEnv("ProgramData");
  p = parseOptions({"-fake", "-no-drop", "-port=9000", "-debug"}, *reg_);
  EXPECT_TRUE(p.opts.fake && p.opts.noDrop && p.opts.debug);
  EXPECT_EQ(p.opts.port, 9000);
  // What a test or a developer's run points elsewhere comes on the command line.
  p = parseOptions({"-update-base", "http://127.0.0.1:5", "-update-key", "KEY", "-support-base=http://127.0.0.1:6",
                    "-dev-secret", "SECRET"},
                   *reg_);
  EXPECT_EQ(p.opts.updateBase, "http://127.0.0.1:5");
  EXPECT_EQ(p.opts.updateKey, "KEY");
  EXPECT_EQ(p.opts.supportBase, "http://127.0.0.1:6");
  EXPECT_EQ(p.opts.devSecret, "SECRET");
  p = parseOptions({"-h"}, *reg_);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_NE(p.output.find("-no-drop"), std::string::npos);
  p = parseOptions({"-bogus"}, *reg_);
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.output.rfind("flag provided but not defined: -bogus\n", 0), 0u);
}

// The console's "new link" line must be a command that reaches this service: its
// registry key and registry folder, quoted where a shell would split or unescape them.
TEST(NewLink, CommandReachesTheRunningService) {
  struct {
    std::string registry;
    const char* root;
    std::string program;
    std::string want;
  } cases[] = {
      {kDefaultRegistry, nullptr, "/usr/bin/velqor", "/usr/bin/velqor ui"},
      {"HKCU\\Software\\Velqor", "/w/var/registry", "/w/build/velqor",
       "VELQOR_REGISTRY_ROOT=/w/var/registry /w/build/velqor -registry \"HKCU\\Software\\Velqor\" ui"},
      {kDefaultRegistry, "", "C:\\Program Files\\Velqor\\velqor.exe", "\"C:\\Program Files\\Velqor\\velqor.exe\" ui"},
      {"none", "/w/var/registry", "/w/build/velqor", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.registry = c.registry;
    EXPECT_EQ(newLinkCommand(o, c.program, c.root), c.want) << c.registry;
  }
}

}  // namespace
}  // namespace velqor::app::svc
