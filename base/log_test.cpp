/*
 * Checks what log calls turn into, both through a Logger writing to a CaptureSink and by
 * formatting hand-built records directly. The Logger tests compare captured text lines, so level
 * filtering, name joining and field order show up in one string. The formatter tests fix the
 * record time at the Unix epoch and set the zone to UTC first, because the lines print local time.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/testenv/testenv.h"

namespace base {
namespace {

TEST(Logger, LevelsSubLoggersAndFields) {
  auto sink = std::make_shared<CaptureSink>();
  Logger root(sink, Level::Info);
  // Debug (0) is below the Info (1) minimum, so this call must leave no record; the size check
  // below relies on it.
  root.Debug("hidden");
  // Fields from With come before those of the call, hence profile ahead of size in the expected
  // line.
  Logger recv = root.Sub("Client").Sub("Recv").With({{"profile", "01H"}});
  recv.Warn("frame dropped", {{"size", 12}, {"ok", false}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warn Client/Recv: frame dropped profile=01H size=12 ok=false");
  Logger().Error("dropped without a sink");
}

TEST(Logger, JSONLineForm) {
  testenv::SetTZ("UTC0");
  Record r{FromUnixMilli(0), Level::Error, "svc", "start <failed>", {{"n", 1.5}, {"why", "a\"b"}}};
  std::string line = FormatJSONLine(r);
  // The JSON form escapes the angle brackets, while the console form below prints them, and the
  // quote, as they are.
  EXPECT_EQ(line,
            "{\"level\":\"error\",\"sublogger\":\"svc\",\"n\":1.5,\"why\":\"a\\\"b\","
            "\"time\":\"1970-01-01T00:00:00Z\",\"message\":\"start \\u003cfailed\\u003e\"}");
  EXPECT_EQ(FormatConsoleLine(r, false), "00:00:00 ERR start <failed> sublogger=svc n=1.5 why=a\"b");
  r.message.clear();
  EXPECT_EQ(FormatJSONLine(r).find("message"), std::string::npos);
}

// On a terminal the level tag is coloured, a warning unlike an error.
TEST(Logger, ConsoleColoursTellLevelsApart) {
  testenv::SetTZ("UTC0");
  Record r{FromUnixMilli(0), Level::Warn, "", "slow", {}};
  std::string warn = FormatConsoleLine(r, true);
  EXPECT_EQ(warn, "\x1b[90m00:00:00 \x1b[0m\x1b[33mWRN\x1b[0m slow");
  r.level = Level::Error;
  EXPECT_EQ(FormatConsoleLine(r, true), "\x1b[90m00:00:00 \x1b[0m\x1b[1;31mERR\x1b[0m slow");
  std::set<std::string> tags;
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    r.level = l;
    std::string line = FormatConsoleLine(r, true);
    // Cutting at the last reset drops it and the message, leaving the time, the colour code and
    // the tag to compare.
    tags.insert(line.substr(0, line.rfind("\x1b[0m")));
  }
  EXPECT_EQ(tags.size(), 5u);
}

// A list of texts stays a list in every form: "/b c" is one entry, not two.
TEST(Logger, TextListField) {
  testenv::SetTZ("UTC0");
  struct {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, "[]"},
      {{"/a", "/b c", "C:\\x\"y"}, R"(["/a","/b c","C:\\x\"y"])"},
  };
  for (const auto& c : cases) {
    Record r{FromUnixMilli(0), Level::Info, "", "velqor started", {{"allowed_dirs", c.in}}};
    EXPECT_EQ(FormatJSONLine(r), "{\"level\":\"info\",\"allowed_dirs\":" + c.want +
                                     ",\"time\":\"1970-01-01T00:00:00Z\",\"message\":\"velqor started\"}");
    EXPECT_EQ(FormatConsoleLine(r, false), "00:00:00 INF velqor started allowed_dirs=" + c.want);
    auto sink = std::make_shared<CaptureSink>();
    Logger(sink, Level::Info).Info("velqor started", {{"allowed_dirs", c.in}});
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{"info velqor started allowed_dirs=" + c.want});
  }
}

}  // namespace
}  // namespace base
