// The program the installer's tests install in place of the real one. What it does is
// written at the end of its own file, so one build serves as every version a test
// copies (the bytes after the program are ignored by the system's loader):
//   "\nVELQOR-FAKE good <tag>\n"  runs as the service: reports running and waits for
//                                 the stop request
//   "\nVELQOR-FAKE relay\n"       plays the administrator copy of setup: writes its
//                                 arguments to the file after "--elevated-log=",
//                                 then "0" to that name with ".done"
//   anything else                 ends at once with status 1, as a program that
//                                 cannot start
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "internal/platform/system.h"

namespace {

std::string Mode() {
  auto self = velqor::platform::Executable();
  if (!self) return "";
  std::ifstream in(*self, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The marker is split so this program's own text never holds it whole.
  const std::string marker = std::string("\nVELQOR-") + "FAKE ";
  size_t at = text.rfind(marker);
  if (at == std::string::npos) return "";
  std::string rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find_first_of(" \n"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = Mode();
  if (mode == "relay") {
    std::string log, line = "args:";
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      line += (i == 1 ? " " : "|") + a;
      if (a.rfind("--elevated-log=", 0) == 0) log = a.substr(15);
    }
    if (log.empty()) return 1;
    std::ofstream(log, std::ios::binary | std::ios::trunc) << line << "\n";
    std::ofstream(log + ".done", std::ios::binary | std::ios::trunc) << "0";
    return 0;
  }
  if (mode != "good") return 1;
  namespace platform = velqor::platform;
  auto r = platform::RunServiceDispatcher(
      "VelqorConnector", [](const std::vector<std::string>&, base::Chan<platform::ServiceControl>& requests,
                            const std::function<void(platform::ServiceState, bool)>& report) {
        report(platform::ServiceState::Running, true);
        while (auto c = requests.Recv()) {
          if (*c == platform::ServiceControl::Stop || *c == platform::ServiceControl::Shutdown) break;
        }
        report(platform::ServiceState::StopPending, false);
        // The stand-in manager of other systems reads "stopped" from the record, which
        // the dispatcher writes just before the process ends; a start in that moment is
        // refused as already running. Ending here leaves it stopping until it has ended.
        if (platform::OSArch().rfind("windows/", 0) != 0) std::_Exit(0);
        return std::pair<bool, uint32_t>{false, 0};
      });
  return r ? 0 : 1;
}
