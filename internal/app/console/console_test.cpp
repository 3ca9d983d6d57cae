/*
 * Runs the console code against a fake that logs the attach, open and code page calls and keeps
 * just enough state to answer them. Each table row sets up a fresh fake, makes the call under test
 * and compares the result, and where the order matters the log as well. The real console is not
 * touched.
 */
#include "internal/app/console/console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velqor::app::console {
namespace {

using platform::StdStream;

// A console that records the calls made on it.
struct FakeConsole {
  bool parent = true;         // the parent has a console to attach to
  std::set<StdStream> given;  // streams handed over usable (redirected)
  bool devices = true;        // the console devices open
  unsigned codePage = 437;    // 0: no console
  std::vector<std::string> calls;

  // The functions capture this, so the fake must stay in place, neither moved nor destroyed, while
  // the returned calls are in use. Asking whether a stream is usable is not logged; the other
  // three calls are.
  platform::ConsoleCalls Calls() {
    return {
        [this] {
          calls.push_back("attach");
          return parent;
        },
        [this](StdStream s) { return given.count(s) > 0; },
        [this](StdStream s, const std::string& device, const std::string& mode) {
          calls.push_back("open " + std::to_string(static_cast<int>(s)) + " " + device + " " + mode);
          // A stream that was opened counts as usable from then on.
          if (devices) given.insert(s);
          return devices;
        },
        [this](unsigned cp) {
          calls.push_back("codepage " + std::to_string(cp));
          unsigned old = codePage;
          // Without a console (0) there is nothing to switch, and the 0 returned says so.
          if (old) codePage = cp;
          return old;
        },
    };
  }
};

TEST(Attach, PointsTheStreamsNotHandedOverAtTheParentsConsole) {
  struct Case {
    const char* name;
    bool parent;
    std::set<StdStream> given;
    bool devices;
    bool attached;
    std::vector<std::string> calls;
  } cases[] = {
      {"started from a console window",
       true,
       {},
       true,
       true,
       {"attach", "open 1 CONOUT$ w", "open 2 CONOUT$ w", "open 0 CONIN$ r"}},
      {"output redirected to a file: kept",
       true,
       {StdStream::Output},
       true,
       true,
       {"attach", "open 2 CONOUT$ w", "open 0 CONIN$ r"}},
      {"everything redirected", true, {StdStream::Input, StdStream::Output, StdStream::Error}, true, true, {"attach"}},
      {"no console to attach to: nothing changes", false, {}, true, false, {"attach"}},
      {"the devices do not open: the old streams stay",
       true,
       {},
       false,
       true,
       {"attach", "open 1 CONOUT$ w", "open 2 CONOUT$ w", "open 0 CONIN$ r"}},
  };
  for (const auto& c : cases) {
    FakeConsole con;
    con.parent = c.parent;
    con.given = c.given;
    con.devices = c.devices;
    auto calls = con.Calls();
    EXPECT_EQ(Attach(calls), c.attached) << c.name;
    EXPECT_EQ(con.calls, c.calls) << c.name;
  }
}

TEST(FromShell, AConsoleOrAUsableOutputMeansAShell) {
  struct Case {
    const char* name;
    bool parent;
    std::set<StdStream> given;
    bool shell;
  } cases[] = {
      {"a console window", true, {}, true},
      {"a double click: no console, no handles", false, {}, false},
      {"started by a program with its output in a pipe", false, {StdStream::Output}, true},
      {"only an input handed over", false, {StdStream::Input}, false},
  };
  for (const auto& c : cases) {
    FakeConsole con;
    con.parent = c.parent;
    con.given = c.given;
    auto calls = con.Calls();
    EXPECT_EQ(FromShell(calls), c.shell) << c.name;
  }
}

TEST(UTF8Output, SetsTheCodePageAndGivesTheOldOneBack) {
  struct Case {
    const char* name;
    unsigned before;
    std::vector<std::string> calls;
  } cases[] = {
      {"an OEM console", 437, {"codepage 65001", "codepage 437"}},
      {"already UTF-8", 65001, {"codepage 65001"}},
      {"no console", 0, {"codepage 65001"}},
  };
  for (const auto& c : cases) {
    FakeConsole con;
    con.codePage = c.before;
    // UTF8Output keeps a reference to these calls, so they need a name and must outlive it.
    auto calls = con.Calls();
    {
      UTF8Output utf8(calls);
      // While the object lives, 437 has become 65001; without a console the page stays 0.
      EXPECT_EQ(con.codePage, c.before ? 65001u : 0u) << c.name;
    }
    EXPECT_EQ(con.calls, c.calls) << c.name;
    // After the block the destructor has run: 437 is back, and a page that was 65001 before needed
    // no second call.
    EXPECT_EQ(con.codePage, c.before) << c.name;
  }
}

}  // namespace
}  // namespace velqor::app::console
