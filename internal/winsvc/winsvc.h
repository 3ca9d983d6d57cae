// The service's side of the service control manager, and the registry handshake
// through which local programs learn the API's port and signing secret.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/platform/registry.h"
#include "internal/platform/service.h"

namespace velqor::winsvc {

// Where the handshake values live: a registry root and the key's path below it.
struct Handshake {
  platform::Hive Root = platform::Hive::LocalMachine;
  std::string Path = "SOFTWARE\\Velqor";
  platform::Registry Reg = platform::Registry::Default();

  // The API key: the bytes "Secret" decodes to, made and stored when missing or unusable.
  base::Result<std::string> LoadOrCreateSecret() const;
  // Writes "Port" (REG_DWORD) once the server listens.
  base::Status PublishPort(uint16_t port) const;
  // Removes "Port" at an orderly stop; failures are ignored.
  void ClearPort() const;
};

// Decodes a usable secret: hexadecimal text, either letter case, an even number of
// digits, at least 16 bytes. False otherwise.
bool DecodeSecret(const std::string& text, std::string& key);

using State = platform::ServiceState;
using Control = platform::ServiceControl;

struct StatusReport {
  State state;
  bool accepts_stop;  // stop and shutdown are accepted
};

// The service handler: runs the body and answers the service control manager.
struct Handler {
  std::function<base::Error(const base::Context&)> run;

  // Returns (service-specific exit code?, exit code): always (false, 0 or 1).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, base::Chan<Control>& requests,
                                    const std::function<void(StatusReport)>& report) const;
};

}  // namespace velqor::winsvc
