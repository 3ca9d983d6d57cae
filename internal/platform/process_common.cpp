// What both forms of the process layer share: the piped program's line buffering over
// the form's reads, and a detached start as a spawn that searches the PATH.
#include <utility>

#include "internal/platform/process.h"

namespace velqor::platform {

base::Result<std::string> PipedProgram::ReadLine() {
  while (true) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[16384];
    auto n = readSome(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (buffered_.empty()) return base::Fail(base::Error("the program's output ended"));
      return std::exchange(buffered_, {});  // a last line without its end
    }
    buffered_.append(buf, *n);
  }
}

base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.Program = program;
  opts.Args = args;
  opts.SearchPath = true;
  return Spawn(opts);
}

}  // namespace velqor::platform
