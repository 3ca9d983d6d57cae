/*
 * Works on the parent's console through the given ConsoleCalls: attaching comes first, and only
 * then are the standard streams that cannot be used opened on the console device.
 */
#include "internal/app/console/console.h"

namespace velqor::app::console {

using platform::StdStream;

bool Attach(const platform::ConsoleCalls& sys) {
  if (!sys.attachParent()) return false;
  reopen(StdStream::Output, "CONOUT$", "w", sys);
  reopen(StdStream::Error, "CONOUT$", "w", sys);
  reopen(StdStream::Input, "CONIN$", "r", sys);
  return true;
}

void reopen(StdStream s, const std::string& device, const std::string& mode, const platform::ConsoleCalls& sys) {
  if (sys.usable(s)) return;
  (void)sys.open(s, device, mode);
}

bool FromShell(const platform::ConsoleCalls& sys) { return Attach(sys) || sys.usable(StdStream::Output); }

UTF8Output::UTF8Output(const platform::ConsoleCalls& sys) : sys_(sys) {
  previous_ = sys_.setOutputCodePage(platform::kUTF8CodePage);
}

UTF8Output::~UTF8Output() {
  // A previous page of 0 means that nothing was switched, so there is nothing to restore.
  if (previous_ != 0 && previous_ != platform::kUTF8CodePage) (void)sys_.setOutputCodePage(previous_);
}

}  // namespace velqor::app::console
