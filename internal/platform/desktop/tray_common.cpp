// What both tray hosts share: a menu item's setters, each one change through its host.
#include "internal/platform/desktop/tray_item.h"

namespace velqor::platform {

void HostedMenuItem::SetTitle(const std::string& title) {
  change([&] { title_ = title; });
}
void HostedMenuItem::Enable() {
  change([&] { enabled_ = true; });
}
void HostedMenuItem::Disable() {
  change([&] { enabled_ = false; });
}
void HostedMenuItem::Show() {
  change([&] { visible_ = true; });
}
void HostedMenuItem::Hide() {
  change([&] { visible_ = false; });
}
void HostedMenuItem::OnClick(std::function<void()> f) {
  change([&] { click_ = std::move(f); });
}

}  // namespace velqor::platform
