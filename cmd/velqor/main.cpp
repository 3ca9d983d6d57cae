// Program entry: the first argument picks the role.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/console/console.h"
#include "internal/app/ctl/ctl.h"
#include "internal/app/setup/setup.h"
#include "internal/app/svc/svc.h"
#include "internal/app/tray/tray.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"

namespace {

// The usage text; the registry's stand-in folder and `make run` exist only in the POSIX
// build, so only its text names them.
std::string Usage() {
  const bool posix = velqor::platform::kRegistryStandIn;
  std::string text =
      "usage: velqor <command>\n"
      "\n"
      "  service            run the background service\n"
      "  tray               show the tray icon\n"
      "  setup [install]    install or repair Velqor (asks for administrator permission)\n"
      "  setup uninstall    remove the service, start-up entry and registry values\n"
      "  status             show the service, numbers and queue\n"
      "  doctor             check the service, folders and WhatsApp\n"
      "  ui                 open the dashboard in the browser\n"
      "  profile [label]    add a WhatsApp number\n"
      "  pair [id]          link WhatsApp (shows a QR code)\n"
      "  send <phone> <file> [caption]\n"
      "  queue\n"
      "  logout <id>\n"
      "  version\n"
      "\n"
      "options of the commands from status to logout, written before the command:\n"
      "  -registry <key>    the service's registry key holding Port and Secret\n";
  // The default key's line completes the -registry entry begun above, so it has to be appended
  // before -no-browser; its leading spaces line it up under that entry's description.
  text += posix ? "                     (default HKLM\\SOFTWARE\\Velqor; make run uses HKCU\\Software\\Velqor)\n"
                : "                     (default HKLM\\SOFTWARE\\Velqor)\n";
  text += "  -no-browser        with ui: print the one-time link instead of opening a browser\n";
  if (posix) {
    text +=
        "\n"
        "environment (Linux and other POSIX systems):\n"
        "  VELQOR_REGISTRY_ROOT  the folder that stands in for the registry\n";
  }
  text +=
      "\n"
      "velqor service -h lists the service's own options.\n"
      "velqor setup --help lists the installer's options.\n";
  return text;
}

// Returns the process's exit code. args[0] is taken as the program's own name and args[1] as the
// command, compared exactly and with case.
int dispatch(const std::vector<std::string>& args) {
  using velqor::app::console::Attach;
  if (args.size() < 2) {
    // A bare start from a shell prints the usage and returns 2, while help that was asked for
    // returns 0, so scripts can tell a forgotten command from a request.
    if (velqor::app::console::FromShell()) {
      std::fputs(Usage().c_str(), stdout);
      return 2;
    }
    velqor::app::tray::OpenOrStart();
    return 0;
  }
  const std::string& cmd = args[1];
  // Only the first argument is compared, so "velqor service -h" passes this test and reaches the
  // service with its -h intact.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    Attach();
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    Attach();
    std::printf("velqor %s\n", VELQOR_VERSION);
    return 0;
  }
  if (cmd == "service") {
    // The role gets only what follows its name. With "velqor service" alone, size is 2 and begin()
    // + 2 equals end(), which gives an empty list.
    return velqor::app::svc::Main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (cmd == "tray") {
    return velqor::app::tray::Main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (cmd == "setup") {
    Attach();
    return velqor::app::setup::Main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // Every other first word lands here, unknown ones included. The list starts at args[1], not
  // args[2], because ctl needs the command itself and any options before it: "velqor -registry K
  // status" passes on "-registry", "K", "status".
  Attach();
  return velqor::app::ctl::Main(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char** argv) { return dispatch(velqor::platform::ProgramArgs(argc, argv)); }
