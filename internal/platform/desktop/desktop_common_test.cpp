// Desktop facilities that behave the same on every system.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/cmdline.h"
#include "internal/platform/desktop/desktop.h"
#include "testing/testenv/wait.h"

namespace velqor::platform {
namespace desktop_common_test {

namespace fs = std::filesystem;

// The process id keeps the folders of test programs running side by side apart, and the removal
// clears what an earlier run with the same id left behind.
fs::path TempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("velqor-desktop-" + std::to_string(CurrentProcessId()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(QuoteArg, WindowsRuleRoundTrips) {
  // A backslash is doubled just where a quote follows it. In the path with a space the last
  // backslash meets the closing quote and is doubled, while the inner ones stay single. In a\"b
  // one backslash becomes three: two for itself and one for the quote.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\Program Files\\Velqor\\", "\"C:\\Program Files\\Velqor\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"--elevated-log=C:\\Temp\\velqor-setup-1.log", "--elevated-log=C:\\Temp\\velqor-setup-1.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
    // The empty argument must survive as a part of its own, so two parts are expected for it too.
    auto back = SplitCommandLine("prog " + QuoteArg(c.in));
    ASSERT_EQ(back.size(), 2u) << c.in;
    EXPECT_EQ(back[1], c.in);
  }
}

// A missing or incomplete file gives an empty object instead of an exception, so a polling caller
// simply tries again.
nlohmann::json ReadState(const fs::path& dir) {
  std::ifstream in(dir / "tray-state.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

TEST(FileTrayHost, StateFileAndControlFile) {
  fs::path d = TempDir("tray");
  auto host = NewFileTrayHost(d);
  std::atomic<int> opens{0}, lefts{0}, exits{0};
  TrayMenuItem* hidden = nullptr;
  std::thread loop([&] {
    host->Run(
        [&] {
          host->SetTooltip("Velqor: hi");
          host->SetIcon("ICON");
          auto* open = host->AddMenuItem("Open dashboard", "Open it");
          open->OnClick([&] { ++opens; });
          host->AddSeparator();
          hidden = host->AddMenuItem("", "");
          hidden->Hide();
          hidden->OnClick([&] { ++opens; });
          host->SetLeftClick([&] { ++lefts; });
        },
        [&] { ++exits; });
  });
  auto wait = [&](auto pred) {
    (void)testenv::WaitUntil(pred);
    return pred();
  };
  // The left-click action is set last in the ready callback, so once it shows in the file the
  // tooltip, icon, menu and the hidden pointer are set too.
  ASSERT_TRUE(wait([&] { return ReadState(d).value("left_click", false); }));
  auto st = ReadState(d);
  EXPECT_EQ(st["tooltip"], "Velqor: hi");
  EXPECT_EQ(st["icon_changes"], 1);
  EXPECT_TRUE(st["running"].get<bool>());
  ASSERT_EQ(st["menu"].size(), 3u);
  EXPECT_EQ(st["menu"][0]["title"], "Open dashboard");
  EXPECT_TRUE(st["menu"][1]["separator"].get<bool>());
  EXPECT_FALSE(st["menu"][2]["visible"].get<bool>());
  {
    // "click " carries the empty title of the hidden item and "click Nothing" matches no item, so
    // of the three clicks one counts.
    std::ofstream ctl(d / "tray-control", std::ios::app);
    ctl << "click Open dashboard\nclick \nleft\nclick Nothing\n";
  }
  EXPECT_TRUE(wait([&] { return opens == 1 && lefts == 1; }));
  {
    // Sent after the counts have arrived, so the loop cannot end before it has handled the earlier
    // lines.
    std::ofstream ctl(d / "tray-control", std::ios::app);
    ctl << "quit\n";
  }
  loop.join();
  EXPECT_EQ(opens, 1);  // the hidden item took no click
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(ReadState(d)["running"].get<bool>());
  std::string bytes;
  std::ifstream(d / "tray-icon.ico") >> bytes;  // closed before the folder goes
  EXPECT_EQ(bytes, "ICON");
  fs::remove_all(d);
}

}  // namespace desktop_common_test
}  // namespace velqor::platform
