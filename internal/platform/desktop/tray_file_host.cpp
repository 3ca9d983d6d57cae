// The notification-area host that keeps the icon as files, on every system: the
// tray's own tests drive it, and it stands in where there is no notification area.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/pathtext.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/desktop/tray_item.h"

namespace velqor::platform {

namespace fs = std::filesystem;

namespace {

// Writes a file whole under a temporary name and renames it into place, so a reader
// never sees half of it.
void WriteWhole(const fs::path& file, const std::string& data) {
  fs::path tmp = file;
  // The process id keeps two processes that share the folder from writing the same temporary file.
  tmp += base::U8Path(".tmp" + std::to_string(CurrentProcessId()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return;
  }
  // Windows refuses to replace a file while a reader has it open: the reader only
  // holds it for a moment.
  std::error_code ec;
  // A hundred tries with 2 ms between them wait about 200 ms in all. After that the new content is
  // dropped and the file already in place stays. The host calls this with its lock held, so its
  // other methods wait too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::rename(tmp, file, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::remove(tmp, ec);
}

class FileTrayHost;

class FileMenuItem : public HostedMenuItem {
 public:
  FileMenuItem(FileTrayHost* host, std::string title, std::string tooltip, bool separator)
      : HostedMenuItem(std::move(title), separator), host_(host), tooltip_(std::move(tooltip)) {}

  FileTrayHost* host_;
  std::string tooltip_;

 protected:
  void change(const std::function<void()>& apply) override;
};

// Run's thread polls the control file and runs the callbacks, while the setters may come from
// other threads. Each change to the shown state rewrites tray-state.json under the same lock, so
// the file follows the order of the changes.
class FileTrayHost : public TrayHost {
 public:
  explicit FileTrayHost(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // Control lines written before this host started belong to an earlier one.
    std::error_code ec2;
    auto size = fs::file_size(dir_ / "tray-control", ec2);
    // With no control file yet, its size cannot be read and reading starts at 0.
    offset_ = ec2 ? 0 : static_cast<std::streamoff>(size);
  }

  void Run(std::function<void()> ready, std::function<void()> on_exit) override {
    {
      base::MutexLock g(mu_);
      running_ = true;
      WriteStateLocked();
    }
    // Called without the lock, because ready may add items or set the tooltip, and those calls
    // take mu_ themselves.
    if (!quit_) ready();
    base::MutexLock lk(mu_);
    while (!quit_) {
      // Poll locks mu_ for each line and runs callbacks that may call back into the host, so the
      // lock must be free here.
      lk.Unlock();
      Poll();
      lk.Lock();
      // Sleeps until the next look at the control file, or less if Quit notifies. The condition is
      // tested before sleeping, so a quit line that Poll has just read ends the loop without a
      // wait.
      cv_.wait_for(lk.Native(), kTrayControlPoll, [&] { return quit_.load(); });
    }
    running_ = false;
    WriteStateLocked();
    lk.Unlock();
    if (on_exit) on_exit();
  }

  void Quit() override {
    base::MutexLock g(mu_);
    // Set under the lock, so the change cannot fall between the loop's test of quit_ and its
    // sleep, where the notification would be lost.
    quit_ = true;
    cv_.notify_all();
  }

  void SetIcon(const std::string& ico) override {
    base::MutexLock g(mu_);
    WriteWhole(dir_ / "tray-icon.ico", ico);
    // The icon file is written before the count, so a reader that sees a higher count finds the
    // new icon already there.
    ++icon_changes_;
    WriteStateLocked();
  }

  void SetTooltip(const std::string& text) override {
    base::MutexLock g(mu_);
    tooltip_ = text;
    WriteStateLocked();
  }

  TrayMenuItem* AddMenuItem(const std::string& title, const std::string& tooltip) override {
    base::MutexLock g(mu_);
    items_.push_back(std::make_unique<FileMenuItem>(this, title, tooltip, false));
    WriteStateLocked();
    // The host keeps ownership. The pointer stays good when items_ grows, because the vector moves
    // the unique_ptrs and not the items.
    return items_.back().get();
  }

  void AddSeparator() override {
    base::MutexLock g(mu_);
    items_.push_back(std::make_unique<FileMenuItem>(this, "", "", true));
    WriteStateLocked();
  }

  void SetLeftClick(std::function<void()> f) override {
    base::MutexLock g(mu_);
    left_ = std::move(f);
    WriteStateLocked();
  }

  template <class F>
  void Change(F f) {
    base::MutexLock g(mu_);
    f();
    WriteStateLocked();
  }

 private:
  void WriteStateLocked() REQUIRES(mu_) {
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& it : items_) {
      if (it->separator_) {
        menu.push_back({{"separator", true}});
        continue;
      }
      menu.push_back(
          {{"title", it->title_}, {"tooltip", it->tooltip_}, {"enabled", it->enabled_}, {"visible", it->visible_}});
    }
    nlohmann::ordered_json j{{"running", running_},
                             {"tooltip", tooltip_},
                             {"icon_changes", icon_changes_},
                             {"left_click", static_cast<bool>(left_)},
                             {"menu", menu}};
    WriteWhole(dir_ / "tray-state.json", j.dump(1) + "\n");
  }

  // Reads the control lines appended since the last look and carries them out.
  void Poll() {
    std::ifstream in(dir_ / "tray-control", std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    if (end < offset_) offset_ = 0;  // the driver started the file afresh
    if (end == offset_) return;
    in.seekg(offset_);
    std::string chunk(static_cast<size_t>(end - offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto last_nl = chunk.rfind('\n');
    if (last_nl == std::string::npos) return;  // wait for a whole line
    chunk.resize(last_nl + 1);
    // Only whole lines are consumed. If the file holds "left", a newline and "qui", 8 bytes are
    // read, the newline is at 4, and offset_ moves on by 5, so "qui" is read again once its line
    // is complete.
    offset_ += static_cast<std::streamoff>(chunk.size());
    std::istringstream lines(chunk);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The callback is copied under the lock and run after it is released, so it can change the
      // menu or call Quit.
      std::function<void()> action;
      {
        base::MutexLock g(mu_);
        if (line == "quit") {
          // Lines after quit in the same chunk are still carried out; Run sees the flag when Poll
          // returns.
          quit_ = true;
        } else if (line == "left") {
          action = left_;
        } else if (line.rfind("click ", 0) == 0) {
          std::string title = line.substr(6);
          for (const auto& it : items_) {
            // Hidden and disabled items are passed over, so of several items with one title the
            // first that could be clicked answers.
            if (!it->separator_ && it->visible_ && it->enabled_ && it->title_ == title) {
              action = it->click_;
              break;
            }
          }
        }
      }
      if (action) action();
    }
  }

  fs::path dir_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> quit_{false};
  bool running_ GUARDED_BY(mu_) = false;
  std::string tooltip_ GUARDED_BY(mu_);
  int icon_changes_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<FileMenuItem>> items_ GUARDED_BY(mu_);
  std::function<void()> left_ GUARDED_BY(mu_);
  // Needs no lock: after the constructor only Poll uses it, on the thread in Run.
  std::streamoff offset_ = 0;
};

// Defined after the host because calling Change needs the complete class.
void FileMenuItem::change(const std::function<void()>& apply) { host_->Change(apply); }

}  // namespace

std::unique_ptr<TrayHost> NewFileTrayHost(fs::path dir) {
  if (dir.empty()) dir = RuntimeDir();
  return std::make_unique<FileTrayHost>(std::move(dir));
}

}  // namespace velqor::platform
