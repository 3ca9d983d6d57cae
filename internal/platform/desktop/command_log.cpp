// The record of the administration commands the runner was given, on every system.
#include <fstream>

#include "base/pathtext.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/desktop/desktop.h"

namespace velqor::platform {

void SystemCommandRunner::Record(const std::string& tool, const std::vector<std::string>& args) {
  base::MutexLock g(mu_);
  std::vector<std::string> line = {tool};
  line.insert(line.end(), args.begin(), args.end());
  ran_.push_back(line);
  if (!log_.empty()) {
    std::string text;
    // QuoteArg gives two quotes even for an empty argument, so text is empty only before the first
    // word and each later word gets its blank.
    for (const auto& a : line) text += (text.empty() ? "" : " ") + QuoteArg(a);
    std::ofstream out(base::U8Path(log_), std::ios::app);
    out << text << "\n";
  }
}

std::vector<std::vector<std::string>> SystemCommandRunner::Ran() const {
  base::MutexLock g(mu_);
  // The copy is made while the lock is still held, so a concurrent Record cannot change it
  // halfway.
  return ran_;
}

}  // namespace velqor::platform
