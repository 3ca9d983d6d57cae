// The service body: the composition root that builds every component in start-up
// order, runs the long-lived ones as tasks, and stops them in reverse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/app/svc/options.h"
#include "internal/platform/registry.h"

namespace velqor::app::svc {

// The program's version text.
extern const char* const kVersion;

// The maker's update and support servers.
inline constexpr const char* kMakerUpdateBase = "https://updates.velqor.app";
inline constexpr const char* kMakerSupportBase = "https://support.velqor.app";

// What the composition takes from its surroundings, so tests can point it elsewhere.
struct Environment {
  platform::Registry Reg = platform::Registry::Default();
  // The development secret used with the registry option "none": 34 characters.
  std::string DevSecret;
  // The update and support servers: the maker's, or servers standing in for them on
  // this machine, which may then speak plain http to a loopback address.
  std::string UpdateBase = kMakerUpdateBase;
  std::string SupportBase = kMakerSupportBase;
  // The update publisher's Ed25519 public key (Base64); when empty, publisherKey's other
  // sources (the registry, the build's own key).
  std::string PublisherKey;
  // Called with the listening port once the server listens (tests wait on it).
  std::function<void(int port)> OnListening;
  // Where the console run shows its one-time dashboard link and how to get a new one
  // (a line at a time). Unset: nowhere; the link is a credential, so it never goes to
  // the service log.
  std::function<void(const std::string& line)> Console;
};

// Values a service run in a console writes beside "Port" under its handshake key and
// removes with it: its data and drop folders, so the doctor checks that run's folders
// instead of an installation's.
inline constexpr const char* kConsoleDataValue = "ConsoleDataDir";
inline constexpr const char* kConsoleDropValue = "ConsoleDropDir";

// The file in the data folder that the running service holds locked, with a line
// about itself for a second one that is refused.
inline constexpr const char* kDataLockFile = "velqor.lock";

// The command that prints a new dashboard link for a service run with these options;
// empty when the registry option "none" publishes no port for it to find.
std::string newLinkCommand(const Options& opts, const std::string& program, const char* registry_root);

// The "service" command: args are the arguments after the command word. Returns the
// process's exit status.
int Main(const std::vector<std::string>& args);

// Runs the service until ctx ends or a component stops it. Start-up failures are
// returned, not logged.
base::Error run(const base::Context& ctx, const Options& opts, const Environment& env = {});

// Runs one task's body; an exception leaving a task thread would end the
// process, so it is caught here and given back as the task's error, naming it.
base::Error runTask(std::string_view task, const std::function<base::Status()>& body);

}  // namespace velqor::app::svc
