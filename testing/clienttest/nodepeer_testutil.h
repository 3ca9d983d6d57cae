// Signal's own client library (testing/signalpeer/node/peer.js) as a remote device in
// tests: a Node.js process that reads one JSON command per line and answers one line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testing/nodeproc/nodeproc.h"

namespace corvimbel {

// Signal's own client library as the remote device: a Node.js process talking JSON lines.
struct NodePeer {
  velqor::testing::NodeProcess process;
  bool Start(const std::string& script) { return process.Start(script); }
  nlohmann::json Call(const nlohmann::json& cmd) {
    std::string line = process.Send(cmd.dump()) ? process.Line() : std::string();
    if (line.empty()) return nlohmann::json{{"error", "the node process ended"}};
    return nlohmann::json::parse(line, nullptr, false);
  }
};

}  // namespace corvimbel
