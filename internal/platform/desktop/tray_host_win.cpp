// The notification-area icon of Windows: a hidden window of our own receives the
// icon's mouse messages and the menu's commands on the thread that runs the loop.
// Those messages are the whole interface: the icon sends kIconMessage with the mouse
// message in the low word of lParam, and a chosen menu item arrives as WM_COMMAND with
// its command id (its place among the items added, counted from 1), so a program that
// drives the tray without a mouse sends the same messages.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/desktop/tray_item.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
// While the shell's notification area is not there (a sign-in where the program
// starts before the taskbar, a shell that restarts), adding the icon is tried again
// at this interval; the shell's "TaskbarCreated" broadcast adds it at once.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 1000;

class ShellTrayHost;

class ShellMenuItem : public HostedMenuItem {
 public:
  ShellMenuItem(ShellTrayHost* host, std::string title, bool separator)
      : HostedMenuItem(std::move(title), separator), host_(host) {}

  ShellTrayHost* host_;

 protected:
  void change(const std::function<void()>& apply) override;
};

// The best image of an ICO file for the small icon size, as an icon handle; null
// when the bytes are no icon.
HICON IconFromFile(const std::string& ico) {
  const auto* p = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0) return nullptr;
  const size_t count = p[4] | (p[5] << 8);
  if (ico.size() < 6 + count * 16) return nullptr;
  const int want = ::GetSystemMetrics(SM_CXSMICON);
  size_t best = count;
  int best_diff = 1 << 30;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 6 + i * 16;
    int w = e[0] == 0 ? 256 : e[0];
    int diff = w >= want ? w - want : (want - w) * 2;  // larger scales down better
    if (diff < best_diff) best_diff = diff, best = i;
  }
  if (best == count) return nullptr;
  const unsigned char* e = p + 6 + best * 16;
  uint32_t size, offset;
  std::memcpy(&size, e + 8, 4);
  std::memcpy(&offset, e + 12, 4);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<BYTE*>(p + offset), size, TRUE, 0x00030000, want, want, LR_DEFAULTCOLOR);
}

class ShellTrayHost : public TrayHost {
 public:
  ~ShellTrayHost() override {
    if (icon_) ::DestroyIcon(icon_);
  }

  void Run(std::function<void()> ready, std::function<void()> on_exit) override {
    static const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    taskbar_created_ = taskbar_created;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ShellTrayHost::WndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelqorTrayHost";
    ::RegisterClassExW(&wc);  // a second host in the process finds it registered
    HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Velqor", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
    {
      base::MutexLock g(mu_);
      hwnd_ = hwnd;
      if (hwnd_) AddIconLocked();
    }
    if (hwnd) ::SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
    if (hwnd && !quit_requested()) {
      if (ready) ready();
      MSG msg;
      while (!quit_requested() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    {
      base::MutexLock g(mu_);
      if (added_) {
        NOTIFYICONDATAW nid = BaseData();
        ::Shell_NotifyIconW(NIM_DELETE, &nid);
        added_ = false;
      }
      hwnd_ = nullptr;
    }
    if (hwnd) {
      ::KillTimer(hwnd, kRetryTimer);
      ::DestroyWindow(hwnd);
    }
    if (on_exit) on_exit();
  }

  void Quit() override {
    base::MutexLock g(mu_);
    quit_ = true;
    if (hwnd_) ::PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

  void SetIcon(const std::string& ico) override {
    HICON icon = IconFromFile(ico);
    if (!icon) return;
    base::MutexLock g(mu_);
    if (icon_) ::DestroyIcon(icon_);
    icon_ = icon;
    ModifyLocked(NIF_ICON);
  }

  void SetTooltip(const std::string& text) override {
    base::MutexLock g(mu_);
    tooltip_ = win::Wide(text);
    ModifyLocked(NIF_TIP);
  }

  TrayMenuItem* AddMenuItem(const std::string& title, const std::string&) override {
    base::MutexLock g(mu_);
    items_.push_back(std::make_unique<ShellMenuItem>(this, title, false));
    return items_.back().get();
  }

  void AddSeparator() override {
    base::MutexLock g(mu_);
    items_.push_back(std::make_unique<ShellMenuItem>(this, "", true));
  }

  void SetLeftClick(std::function<void()> f) override {
    base::MutexLock g(mu_);
    left_ = std::move(f);
  }

  template <class F>
  void Change(F f) {
    base::MutexLock g(mu_);
    f();
  }

 private:
  bool quit_requested() {
    base::MutexLock g(mu_);
    return quit_;
  }

  NOTIFYICONDATAW BaseData() const REQUIRES(mu_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    return nid;
  }

  void AddIconLocked() REQUIRES(mu_) {
    NOTIFYICONDATAW nid = BaseData();
    nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
    added_ = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void ModifyLocked(UINT what) REQUIRES(mu_) {
    if (!added_) return;  // the icon takes the values when it is added
    NOTIFYICONDATAW nid = BaseData();
    nid.uFlags = what;
    nid.hIcon = icon_;
    wcsncpy(nid.szTip, tooltip_.c_str(), std::size(nid.szTip) - 1);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void ShowMenu(HWND hwnd) {
    HMENU menu = ::CreatePopupMenu();
    {
      base::MutexLock g(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        const auto& it = items_[i];
        if (it->separator_) {
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (it->visible_) {
          ::AppendMenuW(menu, MF_STRING | (it->enabled_ ? 0 : MF_GRAYED), i + 1, win::Wide(it->title_).c_str());
        }
      }
    }
    POINT pt;
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only while our window is in front.
    ::SetForegroundWindow(hwnd);
    // The chosen item comes back as WM_COMMAND, like a command sent by anyone else.
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  void Click(size_t index) {
    std::function<void()> f;
    {
      base::MutexLock g(mu_);
      if (index < items_.size() && items_[index]->enabled_ && items_[index]->visible_) f = items_[index]->click_;
    }
    if (f) f();
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<ShellTrayHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kQuitMessage) {
      ::PostQuitMessage(0);
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wp) == 0 && LOWORD(wp) > 0) {
      self->Click(LOWORD(wp) - 1);
      return 0;
    }
    if (msg == WM_TIMER && wp == kRetryTimer) {
      base::MutexLock g(self->mu_);
      if (!self->added_) self->AddIconLocked();
      return 0;
    }
    if (msg == WM_CLOSE || (msg == WM_ENDSESSION && wp)) {
      // Closed from outside, or the session ends: the loop ends as after Quit.
      {
        base::MutexLock g(self->mu_);
        self->quit_ = true;
      }
      ::PostQuitMessage(0);
      return 0;
    }
    if (msg == kIconMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP: {
          std::function<void()> f;
          {
            base::MutexLock g(self->mu_);
            f = self->left_;
          }
          if (f) f();
          return 0;
        }
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          self->ShowMenu(hwnd);
          return 0;
      }
      return 0;
    }
    if (self->taskbar_created_ && msg == self->taskbar_created_) {
      // The shell (re)started: any icon it had is gone.
      base::MutexLock g(self->mu_);
      self->added_ = false;
      self->AddIconLocked();
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  mutable base::Mutex mu_;
  HWND hwnd_ GUARDED_BY(mu_) = nullptr;
  UINT taskbar_created_ = 0;
  bool quit_ GUARDED_BY(mu_) = false;
  bool added_ GUARDED_BY(mu_) = false;
  HICON icon_ GUARDED_BY(mu_) = nullptr;
  std::wstring tooltip_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<ShellMenuItem>> items_ GUARDED_BY(mu_);
  std::function<void()> left_ GUARDED_BY(mu_);
};

void ShellMenuItem::change(const std::function<void()>& apply) { host_->Change(apply); }

}  // namespace

std::unique_ptr<TrayHost> NewSystemTrayHost() { return std::make_unique<ShellTrayHost>(); }

}  // namespace velqor::platform
