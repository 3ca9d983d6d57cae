/*
 * These tests run whole argument lists through Parse and check the stored values, the leftover
 * arguments, the usage text and the exact error wording.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Flags, ParsesTheUsualForms) {
  FlagSet fs("velqor");
  auto* data = fs.String("data", "Velqor", "data directory");
  auto* fake = fs.Bool("fake", false, "fake transport");
  auto* port = fs.Int("port", 17891, "preferred port");
  auto* reg = fs.String("registry", "HKLM\\SOFTWARE\\Velqor", "registry key");
  // Mixes separate and "=" values with one and two dashes. "rest" ends the options, so "-x" is
  // left over instead of failing as undefined.
  ASSERT_TRUE(fs.Parse({"-data", "D", "--fake", "-port=80", "--registry=none", "rest", "-x"}));
  EXPECT_EQ(*data, "D");
  EXPECT_TRUE(*fake);
  EXPECT_EQ(*port, 80);
  EXPECT_EQ(*reg, "none");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(fs.Given("data"));
  EXPECT_FALSE(FlagSet("x").Given("data"));
  EXPECT_NE(fs.Usage().find("  -port int\n    \tpreferred port (default 17891)\n"), std::string::npos);
  // String defaults pass through Quote, so each backslash in the registry key appears doubled.
  EXPECT_NE(fs.Usage().find("(default \"HKLM\\\\SOFTWARE\\\\Velqor\")"), std::string::npos);
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-fake=maybe"}, "invalid boolean value \"maybe\" for -fake: parse error"},
  };
  for (const auto& c : cases) {
    // A new set for each case keeps values and given names from carrying over.
    FlagSet fs("t");
    fs.Int("port", 1, "");
    fs.Bool("fake", false, "");
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  // Neither "h" nor "help" is registered here, so both reach the fallback, which is matched by
  // identity rather than by text.
  FlagSet fs("t");
  EXPECT_TRUE(fs.Parse({"-h"}).error().Is(ErrHelp));
  EXPECT_TRUE(fs.Parse({"--help"}).error().Is(ErrHelp));
}

}  // namespace
}  // namespace base
