// The tray on Windows: the real notification-area icon against a scripted local API.
// Nobody clicks here, so the tests send the icon's window the messages a mouse would
// (the icon's callback message with WM_LBUTTONUP or WM_RBUTTONUP) and the commands its
// menu sends (WM_COMMAND), and read the menu the right click opens.
#include <winsock2.h>  // before windows.h, for the scripted API's sockets

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/app/tray/tray.h"
#include "internal/app/tray/tray_test_service.h"
#include "internal/client/client.h"
#include "internal/platform/desktop/desktop.h"
#include "testing/testenv/wait.h"

namespace velqor::app::tray {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using Clock = std::chrono::steady_clock;

// The icon's callback message and id of the Windows host.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = testenv::kWait) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The tray host window of a process (the class the Windows host registers).
HWND HostWindow(DWORD pid) {
  struct Find {
    DWORD pid;
    HWND found = nullptr;
  } f{pid};
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        wchar_t cls[64];
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        if (owner == f->pid && ::GetClassNameW(h, cls, 64) && std::wstring(cls) == L"VelqorTrayHost") {
          f->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// Whether the shell's notification area holds the window's icon: changing nothing of
// an icon succeeds only for an icon the shell has.
bool InShell(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  nid.uFlags = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

void IconMouse(HWND hwnd, UINT mouse) { ::PostMessageW(hwnd, kIconMessage, kIconId, mouse); }
void Command(HWND hwnd, UINT id) { ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

struct MenuEntry {
  std::string title;  // "-" for a separator
  UINT id = 0;
  bool grayed = false;
};

// The menu as a right click on the icon opens it; closed again before returning.
std::vector<MenuEntry> OpenMenu(HWND hwnd) {
  std::vector<MenuEntry> out;
  IconMouse(hwnd, WM_RBUTTONUP);
  HWND popup = nullptr;
  if (!Eventually([&] {
        // The popup menu of this process (another program's may be open too).
        for (popup = ::FindWindowExW(nullptr, nullptr, L"#32768", nullptr); popup;
             popup = ::FindWindowExW(nullptr, popup, L"#32768", nullptr)) {
          DWORD owner = 0;
          ::GetWindowThreadProcessId(popup, &owner);
          if (owner == ::GetCurrentProcessId() && ::IsWindowVisible(popup)) return true;
        }
        return false;
      })) {
    ADD_FAILURE() << "the right click opened no menu";
    return out;
  }
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mi.dwTypeData = text;
    mi.cch = 255;
    if (!::GetMenuItemInfoW(menu, i, TRUE, &mi)) continue;
    if (mi.fType & MFT_SEPARATOR) {
      out.push_back({"-", 0, false});
    } else {
      out.push_back({Utf8(text), mi.wID, (mi.fState & MFS_GRAYED) != 0});
    }
  }
  ::PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(Eventually([&] { return !::IsWindow(popup) || !::IsWindowVisible(popup); })) << "the menu stayed open";
  return out;
}

std::vector<std::string> Titles(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> t;
  for (const auto& e : menu) t.push_back(e.title);
  return t;
}

UINT IdOf(const std::vector<MenuEntry>& menu, const std::string& title) {
  for (const auto& e : menu) {
    if (e.title == title) return e.id;
  }
  ADD_FAILURE() << "no menu item " << title;
  return 0;
}

// The colour of the dot's middle pixel in the 32-pixel image of an ICO file.
std::array<int, 3> DotColour(const std::string& ico) {
  auto le = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ico[at])) | static_cast<uint8_t>(ico[at + 1]) << 8 |
           static_cast<uint8_t>(ico[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 3])) << 24;
  };
  if (ico.size() < 6 + 32) return {-1, -1, -1};
  uint32_t size = le(6 + 16 + 8), offset = le(6 + 16 + 12);
  if (offset > ico.size() || size > ico.size() - offset) return {-1, -1, -1};
  auto img = decodePNG(ico.substr(offset, size));
  if (!img) return {-1, -1, -1};
  auto c = img->At(23, 23);
  return {c.r, c.g, c.b};
}

constexpr std::array<int, 3> kGreen{11, 154, 98}, kAmber{224, 155, 16}, kRed{200, 50, 42}, kGrey{128, 136, 144};

// The real host, with the icon and tooltip it was given kept for the test: the shell
// shows them but does not read them back.
class RecordingHost : public platform::TrayHost {
 public:
  explicit RecordingHost(std::unique_ptr<platform::TrayHost> real) : real_(std::move(real)) {}
  void Run(std::function<void()> ready, std::function<void()> on_exit) override {
    real_->Run(std::move(ready), std::move(on_exit));
  }
  void Quit() override { real_->Quit(); }
  void SetIcon(const std::string& ico) override {
    {
      base::MutexLock g(mu);
      icon = ico;
      ++icon_changes;
    }
    real_->SetIcon(ico);
  }
  void SetTooltip(const std::string& text) override {
    {
      base::MutexLock g(mu);
      tooltip = text;
    }
    real_->SetTooltip(text);
  }
  platform::TrayMenuItem* AddMenuItem(const std::string& title, const std::string& tip) override {
    return real_->AddMenuItem(title, tip);
  }
  void AddSeparator() override { real_->AddSeparator(); }
  void SetLeftClick(std::function<void()> f) override { real_->SetLeftClick(std::move(f)); }

  base::Mutex mu;
  std::string icon, tooltip;
  int icon_changes = 0;

 private:
  std::unique_ptr<platform::TrayHost> real_;
};

class TrayWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "tray-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reg_ = std::make_unique<platform::Registry>(root_);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      if (HWND h = HostWindow(::GetCurrentProcessId())) ::PostMessageW(h, WM_CLOSE, 0, 0);
      loop_.join();
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\VelqorTest\\" + std::wstring(root_.begin(), root_.end())).c_str());
  }
  void Publish(FakeService& svc) {
    ASSERT_TRUE(reg_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
    ASSERT_TRUE(reg_->SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", static_cast<uint32_t>(svc.port_)));
    ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", svc.secret_hex_));
  }
  Env TestEnv() {
    Env env;
    env.host = [this]() -> std::unique_ptr<platform::TrayHost> {
      auto h = std::make_unique<RecordingHost>(platform::NewSystemTrayHost());
      host_ = h.get();
      return h;
    };
    env.reg = *reg_;
    env.openBrowser = [this](const std::string& url) {
      base::MutexLock g(mu_);
      opened_.push_back(url);
      return base::Ok();
    };
    env.start = [](const std::string&, const std::vector<std::string>&) -> base::Result<int> { return 4242; };
    env.executable = [] { return base::Result<std::string>(std::string("C:\\Velqor\\app\\velqor.exe")); };
    env.version = "1.4.2";
    env.pid = static_cast<int>(::GetCurrentProcessId());
    env.interval = std::chrono::milliseconds(50);
    return env;
  }
  // Starts the tray on a thread of its own and waits for its icon in the shell.
  HWND Start(std::vector<std::string> args = {}) {
    loop_ = std::thread([this, args] { exit_ = tray::Run(args, TestEnv()); });
    HWND h = nullptr;
    EXPECT_TRUE(Eventually([&] { return (h = HostWindow(::GetCurrentProcessId())) != nullptr; }))
        << "the tray made no window";
    EXPECT_TRUE(Eventually([&] { return h && InShell(h); })) << "the icon never reached the notification area";
    return h;
  }
  std::string Tooltip() {
    RecordingHost* h = host_;
    if (!h) return "";
    base::MutexLock g(h->mu);
    return h->tooltip;
  }
  std::array<int, 3> Colour() {
    RecordingHost* h = host_;
    if (!h) return {};
    base::MutexLock g(h->mu);
    return DotColour(h->icon);
  }
  void WaitTooltip(const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return Tooltip() == want; })) << "tooltip " << Tooltip() << ", not " << want;
  }
  std::vector<std::string> Opened() {
    base::MutexLock g(mu_);
    return opened_;
  }

  std::string root_;
  std::unique_ptr<platform::Registry> reg_;
  std::thread loop_;
  std::atomic<int> exit_{-1};
  std::atomic<RecordingHost*> host_{nullptr};
  base::Mutex mu_;
  std::vector<std::string> opened_;
};

json Profile(const std::string& id, const std::string& label, const std::string& state) {
  return {{"id", id}, {"label", label}, {"state", state}};
}

json Safety(const std::string& id, bool paused, const std::string& holding = "") {
  return {{"id", id}, {"safety", {{"paused", paused}, {"restricted", false}, {"holding", holding}}}};
}

size_t Count(FakeService& svc, const std::string& request) {
  size_t n = 0;
  for (const auto& r : svc.Requests()) n += r == request;
  return n;
}

TEST_F(TrayWinTest, NoServiceGreyIconAndAMenuThatDoesNothing) {
  HWND h = Start();
  WaitTooltip("Velqor: The Velqor service is not running");
  EXPECT_EQ(Colour(), kGrey);
  std::vector<MenuEntry> menu;
  // The tooltip is set before the lines: wait for the line too.
  EXPECT_TRUE(Eventually([&] {
    menu = OpenMenu(h);
    return menu.size() == 7;
  }));
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"Open dashboard", "-", "The Velqor service is not running", "-",
                                                    "Pause sending", "-", "Exit tray"}));
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_FALSE(menu[0].grayed);
  EXPECT_TRUE(menu[2].grayed);  // a status line is not a command
  Command(h, menu[2].id);
  Command(h, IdOf(menu, "Open dashboard"));
  IconMouse(h, WM_LBUTTONUP);
  Command(h, IdOf(menu, "Pause sending"));
  Command(h, IdOf(menu, "Exit tray"));
  loop_.join();
  EXPECT_EQ(exit_, 0);
  EXPECT_TRUE(Opened().empty());
  EXPECT_FALSE(InShell(h));  // the icon left with the tray
  EXPECT_FALSE(HostWindow(::GetCurrentProcessId()));
}

TEST_F(TrayWinTest, StatesLinesAndPauseThroughTheIconsMessages) {
  FakeService svc;
  Publish(svc);
  svc.Set({{"version", "1.4.2"}, {"profiles", json::array()}});
  HWND h = Start();
  WaitTooltip("Velqor: No WhatsApp number is set up yet");
  EXPECT_EQ(Colour(), kRed);

  svc.Set({{"version", "1.4.2"}, {"profiles", {Profile("p1", "Shop", "connected")}}},
          {{"profiles", {Safety("p1", false)}}});
  WaitTooltip("Velqor: Shop: connected");
  EXPECT_TRUE(Eventually([&] { return Colour() == kGreen; }));

  svc.Set({{"version", "1.4.2"},
           {"profiles", {Profile("p1", "Shop", "connected"), Profile("p2", "Office", "unlinked")}},
           {"queue", {{"queued", 2}, {"scheduled", 1}, {"sending", 1}}}},
          {{"profiles", {Safety("p1", false, "Waiting for the quiet hours to end."), Safety("p2", false)}}});
  WaitTooltip("Velqor: Shop: Waiting for the quiet hours to end");
  EXPECT_TRUE(Eventually([&] { return Colour() == kAmber; }));
  std::vector<MenuEntry> menu;
  EXPECT_TRUE(Eventually([&] {
    menu = OpenMenu(h);
    return menu.size() == 9;
  })) << ::testing::PrintToString(Titles(menu));
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"Open dashboard", "-", "Shop: Waiting for the quiet hours to end",
                                                    "Office: not linked", "4 message(s) waiting", "-", "Pause sending",
                                                    "-", "Exit tray"}));
  for (int i : {2, 3, 4}) EXPECT_TRUE(menu[i].grayed) << menu[i].title;

  // Pause: every number of the last safety view, then the item offers to resume.
  Command(h, IdOf(menu, "Pause sending"));
  WaitTooltip("Velqor: Shop: paused");
  EXPECT_EQ(Count(svc, "POST /api/safety/profiles/p1/pause"), 1u);
  EXPECT_EQ(Count(svc, "POST /api/safety/profiles/p2/pause"), 1u);
  EXPECT_TRUE(Eventually([&] { return Colour() == kRed; }));  // nothing sends while paused
  EXPECT_TRUE(Eventually([&] {
    auto t = Titles(OpenMenu(h));
    return std::find(t.begin(), t.end(), "Resume sending") != t.end();
  }));
  Command(h, IdOf(OpenMenu(h), "Resume sending"));
  WaitTooltip("Velqor: Shop: Waiting for the quiet hours to end");
  EXPECT_EQ(Count(svc, "POST /api/safety/profiles/p1/resume"), 1u);
  EXPECT_EQ(Count(svc, "POST /api/safety/profiles/p2/resume"), 1u);

  // The dashboard: from the menu and from a left click on the icon.
  Command(h, IdOf(menu, "Open dashboard"));
  EXPECT_TRUE(Eventually([&] { return Opened().size() == 1; }));
  IconMouse(h, WM_LBUTTONUP);
  EXPECT_TRUE(Eventually([&] { return Opened().size() == 2; }));
  EXPECT_EQ(Opened(),
            (std::vector<std::string>{"http://127.0.0.1/ui/launch?t=abc", "http://127.0.0.1/ui/launch?t=abc"}));
  EXPECT_EQ(host_.load()->icon_changes, 6);  // grey, red, green, amber, red, amber: one per change of state
  Command(h, IdOf(menu, "Exit tray"));
  loop_.join();
  EXPECT_FALSE(InShell(h));
}

TEST_F(TrayWinTest, OneTrayPerSession) {
  FakeService svc;
  Publish(svc);
  svc.Set({{"version", "1.4.2"}, {"profiles", json::array()}});
  HWND h = Start();
  WaitTooltip("Velqor: No WhatsApp number is set up yet");
  EXPECT_TRUE(running());
  auto t0 = Clock::now();
  RecordingHost* first = host_;
  EXPECT_EQ(tray::Run({}, TestEnv()), 0);  // ends at once, without an icon
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(host_.load(), first);
  // Started again (a double click): the running tray's dashboard.
  EXPECT_EQ(OpenOrStart(TestEnv()), 0);
  EXPECT_EQ(Opened().size(), 1u);
  ::PostMessageW(h, WM_CLOSE, 0, 0);  // the session ends the tray as Exit does
  loop_.join();
  EXPECT_EQ(exit_, 0);
  EXPECT_FALSE(running());
  EXPECT_FALSE(InShell(h));
}

// velqor.exe, which CTest builds beside the suites; empty when it is not built.
fs::path ProgramFile() {
  const char* bin = std::getenv("VELQOR_BINARY_DIR");
  fs::path exe = bin && *bin ? fs::path(bin) / "velqor.exe" : fs::path();
  return !exe.empty() && fs::exists(exe) ? exe : fs::path();
}

// handles false: the program is given no standard handles at all.
PROCESS_INFORMATION Launch(const fs::path& exe, const std::wstring& args, DWORD flags = 0, bool handles = true) {
  std::wstring cmd = L"\"" + exe.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!handles) si.dwFlags = STARTF_USESTDHANDLES;  // all three null
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return pi;
}

// Started as Explorer starts a program (a double click, the sign-in entry): no flags, and
// from a process that has neither a console nor standard handles to hand on.
PROCESS_INFORMATION LaunchAsExplorer(const fs::path& exe, const std::wstring& args) {
  ::FreeConsole();
  return Launch(exe, args, 0, false);
}

// Ends a program the test started (when a failed check left it running) and waits.
struct Reap {
  HANDLE h = nullptr;
  ~Reap() {
    if (h && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(h, 1);
      ::WaitForSingleObject(h, 10000);
    }
    if (h) ::CloseHandle(h);
  }
};

// The exit code once the process has ended within limit; -1 when it still runs.
long long Ended(HANDLE h, DWORD limit_ms = 20000) {
  if (::WaitForSingleObject(h, limit_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  return code;
}

// The programs started here read the prefix's own product key, as an installed tray,
// a double click and the successor a tray starts after an update do (they are given
// no key, and the program reads no variable that could move it): so this test
// publishes there, and takes away what it published. The suite holds the prefix's
// lock, so no other suite uses that key meanwhile.
class ProgramTest : public TrayWinTest {
 protected:
  void SetUp() override {
    TrayWinTest::SetUp();
    exe_ = ProgramFile();
    reg_ = std::make_unique<platform::Registry>(fs::path());
    had_key_ = reg_->KeyExists(Hive::LocalMachine, "SOFTWARE\\Velqor");
  }
  void TearDown() override {
    if (had_key_) {
      (void)reg_->DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port");
      (void)reg_->DeleteValue(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret");
    } else {
      (void)reg_->DeleteKey(Hive::LocalMachine, "SOFTWARE\\Velqor");
    }
    TrayWinTest::TearDown();
  }
  fs::path exe_;
  bool had_key_ = false;
};

std::pair<DWORD, HWND> TrayOfAnotherProcess(const fs::path& exe, std::vector<DWORD> not_these);

// The menu's command ids in the program's tray: the items' places, counted from 1
// (Open dashboard, a separator, six status lines, a separator, the pause item, a
// separator, Exit tray).
constexpr UINT kPauseCommand = 10, kExitCommand = 12;

TEST_F(ProgramTest, OncePerSessionDrivenByItsWindowAndStartedByADoubleClick) {
  if (exe_.empty()) GTEST_SKIP() << "velqor.exe is not built";
  FakeService svc(false);  // no dashboard link: a left click must not start a browser here
  Publish(svc);
  svc.Set({{"profiles", {Profile("p1", "Shop", "connected")}}}, {{"profiles", {Safety("p1", false)}}});

  auto first = Launch(exe_, L"tray");
  Reap reap{first.hProcess};
  ASSERT_TRUE(first.hProcess);
  HWND h = nullptr;
  ASSERT_TRUE(Eventually([&] { return (h = HostWindow(first.dwProcessId)) != nullptr; }, testenv::kWait))
      << "velqor.exe tray made no window";
  EXPECT_TRUE(Eventually([&] { return InShell(h); }));
  EXPECT_TRUE(Eventually([&] { return Count(svc, "GET /api/safety") > 0; })) << "the tray never asked the service";
  EXPECT_TRUE(running());
  // Setup finds the tray's process by the id it leaves with its mutex.
  EXPECT_EQ(platform::NamedMutex::Holder(kMutexName), static_cast<int>(first.dwProcessId));

  auto second = Launch(exe_, L"tray");
  ASSERT_TRUE(second.hProcess);
  Reap reap2{second.hProcess};
  EXPECT_EQ(Ended(second.hProcess), 0) << "a second tray kept running";

  // Started without arguments outside a console (a double click): it asks for the
  // dashboard instead of starting a second tray.
  auto click = LaunchAsExplorer(exe_, L"");
  ASSERT_TRUE(click.hProcess);
  Reap reap3{click.hProcess};
  EXPECT_EQ(Ended(click.hProcess), 0);
  EXPECT_EQ(Count(svc, "POST /api/ui/launch"), 1u);
  EXPECT_EQ(TrayOfAnotherProcess(exe_, {::GetCurrentProcessId(), first.dwProcessId}).second, nullptr);

  IconMouse(h, WM_LBUTTONUP);
  EXPECT_TRUE(Eventually([&] { return Count(svc, "POST /api/ui/launch") == 2; }));
  Command(h, kPauseCommand);
  EXPECT_TRUE(Eventually([&] { return Count(svc, "POST /api/safety/profiles/p1/pause") == 1; }));
  Command(h, kExitCommand);
  EXPECT_EQ(Ended(first.hProcess), 0) << "Exit tray did not end the program";
  EXPECT_FALSE(InShell(h));
  EXPECT_FALSE(running());

  // The same start with no tray running starts the tray.
  auto fresh = LaunchAsExplorer(exe_, L"");
  ASSERT_TRUE(fresh.hProcess);
  Reap reap4{fresh.hProcess};
  HWND w = nullptr;
  ASSERT_TRUE(Eventually([&] { return (w = HostWindow(fresh.dwProcessId)) != nullptr; }, testenv::kWait));
  EXPECT_TRUE(Eventually([&] { return InShell(w); }));
  Command(w, kExitCommand);
  EXPECT_EQ(Ended(fresh.hProcess), 0);
}

// Whether the process has a console: one the test can attach to.
bool HasConsole(DWORD pid) {
  ::FreeConsole();
  bool has = ::AttachConsole(pid) != FALSE;
  ::FreeConsole();
  return has;
}

// Everything on the console's screen, lines joined by line feeds, blanks at their ends cut.
std::string ConsoleText() {
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return "";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::string text;
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    std::wstring row(info.dwSize.X, L' ');
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
      DWORD n = 0;
      ::ReadConsoleOutputCharacterW(out, row.data(), info.dwSize.X, COORD{0, y}, &n);
      std::string line = Utf8(row.substr(0, n));
      line.erase(line.find_last_not_of(' ') + 1);
      text += line + "\n";
    }
  }
  ::CloseHandle(out);
  return text;
}

// The program opens no console of its own (a console program would get a console
// window for the whole session, and closing it would end the tray) and starts the tray.
TEST_F(ProgramTest, StartedWithoutAConsoleItOpensNoneAndStartsTheTray) {
  if (exe_.empty()) GTEST_SKIP() << "velqor.exe is not built";
  FakeService svc(false);
  Publish(svc);
  for (const wchar_t* args : {L"", L"tray"}) {
    auto pi = LaunchAsExplorer(exe_, args);
    Reap reap{pi.hProcess};
    ASSERT_TRUE(pi.hProcess);
    HWND w = nullptr;
    ASSERT_TRUE(Eventually([&] { return (w = HostWindow(pi.dwProcessId)) != nullptr || Ended(pi.hProcess, 0) >= 0; },
                           testenv::kWait));
    ASSERT_NE(w, nullptr) << "velqor.exe " << Utf8(args) << " ended with " << Ended(pi.hProcess, 0)
                          << " instead of starting the tray";
    EXPECT_FALSE(HasConsole(pi.dwProcessId)) << "velqor.exe " << Utf8(args) << " has a console";
    Command(w, kExitCommand);
    EXPECT_EQ(Ended(pi.hProcess), 0);
  }
}

// Typed at a prompt: the commands print into that prompt's console, and into a file when
// their output is redirected to one.
TEST_F(ProgramTest, FromAPromptHelpAndStatusPrintToItsConsoleOrToAFile) {
  if (exe_.empty()) GTEST_SKIP() << "velqor.exe is not built";
  FakeService svc(false);
  Publish(svc);
  svc.Set({{"profiles", {Profile("p1", "Shop", "connected")}}}, {{"profiles", {Safety("p1", false)}}});
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  // Room for everything printed, so nothing scrolls out of the buffer.
  ::SetConsoleScreenBufferSize(::GetStdHandle(STD_OUTPUT_HANDLE), COORD{120, 1000});
  // A windowed program gets no standard handles from a prompt on Windows (it borrows the
  // console and opens its devices); Wine hands it the console's handles.
  for (bool handles : {false, true}) {
    for (const wchar_t* args : {L"help", L"status"}) {
      auto pi = Launch(exe_, args, 0, handles);
      Reap reap{pi.hProcess};
      ASSERT_TRUE(pi.hProcess);
      EXPECT_EQ(Ended(pi.hProcess), 0) << Utf8(args);
    }
  }
  std::string screen = ConsoleText();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("usage: velqor <command>"), 2u) << screen;
  EXPECT_EQ(count("HTTP 200"), 2u) << screen;

  // cmd.exe gives the program the file as its standard output.
  fs::path file = fs::temp_directory_path() / ("velqor-console-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  for (const char* cmd : {"help", "status"}) {
    fs::remove(file);
    std::wstring line = L"cmd.exe /c \"\"" + exe_.wstring() + L"\" " + std::wstring(cmd, cmd + std::strlen(cmd)) +
                        L" > \"" + file.wstring() + L"\"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    ::CloseHandle(pi.hThread);
    Reap reap{pi.hProcess};
    EXPECT_EQ(Ended(pi.hProcess), 0) << cmd;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string(cmd) == "help" ? "usage: velqor <command>" : "HTTP 200"), std::string::npos)
        << cmd << ": " << text;
  }
  fs::remove(file);
  ::FreeConsole();
}

bool IsProgram(DWORD pid, const fs::path& exe) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  wchar_t path[MAX_PATH * 2];
  DWORD n = MAX_PATH * 2;
  bool same =
      ::QueryFullProcessImageNameW(h, 0, path, &n) && fs::path(std::wstring(path, n)).filename() == exe.filename();
  ::CloseHandle(h);
  return same;
}

// A tray host window of a velqor.exe other than these; {0, null} when there is none.
std::pair<DWORD, HWND> TrayOfAnotherProcess(const fs::path& exe, std::vector<DWORD> not_these) {
  struct Find {
    std::vector<DWORD> skip;
    std::pair<DWORD, HWND> found{0, nullptr};
    fs::path exe;
  } f{std::move(not_these), {0, nullptr}, exe};
  ::EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64];
        if (std::find(f->skip.begin(), f->skip.end(), owner) == f->skip.end() && ::GetClassNameW(w, cls, 64) &&
            std::wstring(cls) == L"VelqorTrayHost" && IsProgram(owner, f->exe)) {
          f->found = {owner, w};
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

TEST_F(ProgramTest, AServiceOfAnotherVersionRestartsTheTrayOnce) {
  if (exe_.empty()) GTEST_SKIP() << "velqor.exe is not built";
  FakeService svc;
  Publish(svc);
  svc.Set({{"version", "0.0.1-other"}, {"profiles", json::array()}});

  auto old = Launch(exe_, L"tray");
  Reap reap{old.hProcess};
  ASSERT_TRUE(old.hProcess);
  // It starts its successor ("tray -after <its id>") and ends.
  EXPECT_EQ(Ended(old.hProcess, 30000), 0) << "the old tray kept running";
  std::pair<DWORD, HWND> next;
  ASSERT_TRUE(Eventually(
      [&] {
        return (next = TrayOfAnotherProcess(exe_, {::GetCurrentProcessId(), old.dwProcessId})).second;
      },
      testenv::kWait))
      << "no new tray came up";
  Reap reap_next{::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, next.first)};
  ASSERT_TRUE(reap_next.h);
  EXPECT_TRUE(Eventually([&] { return InShell(next.second); }));
  // The successor sees the same other version but, started with -after, stays.
  size_t asked = Count(svc, "GET /api/status");
  EXPECT_TRUE(Eventually([&] { return Count(svc, "GET /api/status") >= asked + 2; }, testenv::kWait));
  EXPECT_EQ(::WaitForSingleObject(reap_next.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(running());
  EXPECT_EQ(TrayOfAnotherProcess(exe_, {::GetCurrentProcessId(), old.dwProcessId, next.first}).second, nullptr);
  Command(next.second, kExitCommand);
  EXPECT_EQ(Ended(reap_next.h), 0);
  EXPECT_FALSE(running());
}

// The tray against velqor.exe's own service (fake WhatsApp transport): the port and
// secret it publishes, its status and safety replies, and its end.
TEST_F(ProgramTest, TheTrayFollowsTheProgramsService) {
  if (exe_.empty()) GTEST_SKIP() << "velqor.exe is not built";
  fs::path data = fs::temp_directory_path() / ("velqor-" + root_);
  fs::remove_all(data);
  // Port 0: a port of its own, published in this test's registry.
  auto svc = Launch(exe_, L"service -fake -no-drop -port 0 -data \"" + data.wstring() + L"\"");
  Reap reap{svc.hProcess};
  ASSERT_TRUE(svc.hProcess);
  std::shared_ptr<client::Client> c;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = client::Client::Connect(kDefaultRegistry, *reg_);
        if (!r) return false;
        auto st = (*r)->Do("GET", "/api/status");
        if (!st || st->first != 200) return false;
        c = *r;
        return true;
      },
      std::chrono::seconds(60)))
      << "the service never answered";

  HWND h = Start();
  WaitTooltip("Velqor: No WhatsApp number is set up yet");
  EXPECT_TRUE(Eventually([&] { return Colour() == kRed; }));
  nlohmann::json body = {{"label", "Shop"}};
  auto made = c->Do("POST", "/api/profiles", &body);
  ASSERT_TRUE(made) << made.error().What();
  ASSERT_EQ(made->first, 201) << made->second.dump();
  EXPECT_TRUE(Eventually([&] {
    auto t = Tooltip();
    return t.starts_with("Velqor: Shop: ") && t != "Velqor: Shop: paused";
  })) << Tooltip();

  Command(h, kPauseCommand);
  WaitTooltip("Velqor: Shop: paused");
  EXPECT_TRUE(Eventually([&] {
    auto t = Titles(OpenMenu(h));
    return std::find(t.begin(), t.end(), "Resume sending") != t.end();
  }));
  Command(h, kPauseCommand);
  EXPECT_TRUE(Eventually([&] {
    return Tooltip().starts_with("Velqor: Shop: ") && Tooltip() != "Velqor: Shop: paused";
  })) << Tooltip();

  // The service ends: grey, and the tray keeps trying.
  ::TerminateProcess(svc.hProcess, 1);
  ::WaitForSingleObject(svc.hProcess, 20000);
  WaitTooltip("Velqor: The Velqor service is not running");
  EXPECT_TRUE(Eventually([&] { return Colour() == kGrey; }));
  Command(h, kExitCommand);
  loop_.join();
  c.reset();
  fs::remove_all(data);
}

}  // namespace
}  // namespace velqor::app::tray
