// The desktop programs' way to the running service: finds its port and secret under
// the registry handshake key and sends signed requests to the local API.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "internal/platform/registry.h"

namespace velqor::client {

class Client {
 public:
  // Reads Port and Secret under key ("HKLM\SOFTWARE\Velqor").
  static base::Result<std::shared_ptr<Client>> Connect(const std::string& key,
                                                       const platform::Registry& reg = platform::Registry::Default());

  // One signed request. Every HTTP status is a successful answer; the reply is the
  // decoded JSON object (empty when the body is not one, null for a JSON null).
  base::Result<std::pair<int, nlohmann::json>> Do(const std::string& method, const std::string& path,
                                                  const nlohmann::json* payload = nullptr) const;
  // A one-time link that opens the dashboard.
  base::Result<std::string> LaunchURL() const;

  const std::string Base;

 private:
  Client(std::string base, std::string secret) : Base(std::move(base)), secret_(std::move(secret)) {}
  std::string secret_;
};

}  // namespace velqor::client
