// Console attachment for the roles that print: the program is built without a console
// of its own and borrows its parent's when there is one.
#pragma once

#include <string>

#include "internal/platform/console.h"

namespace velqor::app::console {

// Attaches to the parent's console; true when there is one to use. The standard
// streams that the process was not given (not redirected to a file or pipe) are then
// pointed at the console; redirected ones are kept.
bool Attach(const platform::ConsoleCalls& sys = platform::SystemConsole());
// Replaces one standard stream by the console device when the stream as given cannot
// be used; when the device cannot be opened the old stream stays.
void reopen(platform::StdStream s, const std::string& device, const std::string& mode,
            const platform::ConsoleCalls& sys = platform::SystemConsole());
// Whether the program was started from a console (or with a usable standard output).
bool FromShell(const platform::ConsoleCalls& sys = platform::SystemConsole());

// The console shows the program's UTF-8 text (the QR code's half blocks, labels in any
// script) while this lives; the code page it had comes back afterwards, so the console
// window that started the program is left as it was.
class UTF8Output {
 public:
  explicit UTF8Output(const platform::ConsoleCalls& sys = platform::SystemConsole());
  ~UTF8Output();
  UTF8Output(const UTF8Output&) = delete;
  UTF8Output& operator=(const UTF8Output&) = delete;

 private:
  const platform::ConsoleCalls& sys_;
  unsigned previous_ = 0;
};

}  // namespace velqor::app::console
