// The command-line client: status, dashboard link, numbers, pairing with a QR code
// drawn in the console, test sends, the queue and logging a number out, all through
// signed requests to the running service.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "internal/platform/console.h"
#include "internal/platform/registry.h"

namespace velqor::app::ctl {

// Where the client's effects go, so tests can watch them.
struct IO {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  platform::Registry reg = platform::Registry::Default();
  // Opens a link in the default browser.
  std::function<base::Status(const std::string& url)> openBrowser;
  std::function<base::Time()> now = [] { return base::Now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  // The doctor report (exit code), run for the "doctor" command.
  std::function<int(const std::string& key)> doctor;
  // The console the output is shown in; the attached one when null.
  const platform::ConsoleCalls* console = nullptr;
};

// Runs one command from the arguments after the program name; returns the exit code.
int Main(const std::vector<std::string>& args, IO io = {});

struct Client {
  std::string base;
  std::string secret;
};
// Reads the handshake values under key.
base::Result<Client> tryConnect(const std::string& key, const platform::Registry& reg);
// Why a key of hive cannot be opened: the system's text, or with the registry's
// stand-in the file that was looked in and StandInHint.
std::string MissingKeyReason(const platform::Registry& reg, platform::Hive hive);
// How to reach the service of another registry folder or key (the stand-in's).
std::string StandInHint();
// One signed request; a transport failure is the transport's own error.
base::Result<std::pair<int, nlohmann::json>> tryRequest(const Client& c, const std::string& method,
                                                        const std::string& path, const nlohmann::json* payload);

// The QR code of text in half-block characters, two module rows per line.
std::string DrawQR(const std::string& text);
// A value in Go's plain %v form ("[map[id:x label:main]]").
std::string PlainValue(const nlohmann::json& v);
// n in base 36 with the digits 0-9 and a-z.
std::string Base36(uint64_t n);

}  // namespace velqor::app::ctl
