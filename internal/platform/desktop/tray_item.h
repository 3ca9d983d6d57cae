// A menu item as both tray hosts keep it: the host reads the fields under its lock,
// and every change goes through the host, which makes it under that lock.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/platform/desktop/desktop.h"

namespace velqor::platform {

class HostedMenuItem : public TrayMenuItem {
 public:
  HostedMenuItem(std::string title, bool separator) : title_(std::move(title)), separator_(separator) {}
  void SetTitle(const std::string& title) override;
  void Enable() override;
  void Disable() override;
  void Show() override;
  void Hide() override;
  void OnClick(std::function<void()> f) override;

  std::string title_;
  bool separator_;
  bool enabled_ = true, visible_ = true;
  std::function<void()> click_;

 protected:
  // Runs apply under the host's lock, and shows the menu as it then is.
  virtual void change(const std::function<void()>& apply) = 0;
};

}  // namespace velqor::platform
