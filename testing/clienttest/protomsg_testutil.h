// The fixture of the protocol-message, history-sync and v3 payload tests: a logged-in
// client on the fake server with its app-state collections, the fake media host, and
// the decrypted-message entry points reached directly, as the receive path calls them.
#pragma once

#include <gtest/gtest.h>

#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/history.h"
#include "corvimbel/client/receive.h"
#include "testing/clienttest/account_fixture.h"
#include "testing/fakewa/history.h"
#include "testing/fakewa/mediahost.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

struct ProtoMsgTestPeer {
  Client& c;
  // True when an event handler failed, as for the receive path.
  bool Decrypted(const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg, int retry = 0) {
    return c.receiver_->handleDecryptedMessage(base::Context::Background(), info,
                                               std::make_shared<const WAWebProtobufsE2E::Message>(msg), retry);
  }
  Receiver::ArmadilloOutcome Armadillo(const types::MessageInfo& info, const std::string& plaintext, int retry = 0) {
    return c.receiver_->handleDecryptedArmadillo(base::Context::Background(), info, plaintext, retry);
  }
  bool LoopRunning() { return c.history_->history_sync_handler_started_.load(); }
  void RequestedKey(const std::string& hex_id) {
    base::MutexLock l(c.app_state_->key_requests_lock_);
    c.app_state_->key_requests_[hex_id] = base::Time{};
  }
};

namespace protomsgtest {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using namespace std::chrono_literals;

inline types::JID J(const char* s) { return *types::ParseJID(s); }

// The own phone (device 0) and another account.
inline types::MessageInfo FromOwnPhone(const std::string& id, int device = 0) {
  types::MessageInfo info;
  info.Chat = J("1234567@s.whatsapp.net");
  info.Sender = types::JID{"1234567", 0, static_cast<uint16_t>(device), 0, types::DefaultUserServer};
  info.IsFromMe = true;
  info.ID = id;
  info.Type = "text";
  return info;
}
inline types::MessageInfo FromOther(const std::string& id) {
  types::MessageInfo info;
  info.Chat = J("5550001@s.whatsapp.net");
  info.Sender = J("5550001@s.whatsapp.net");
  info.ID = id;
  info.Type = "text";
  return info;
}

class ProtoMsgFixture : public accounttest::AccountFixture {
 protected:
  std::unique_ptr<fakewa::MediaHost> host;
  std::shared_ptr<fakewa::Session> session;

  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMediaHost(host));
  }
  void TearDown() override {
    client.reset();
    session.reset();
    host.reset();
    AccountFixture::TearDown();
  }
  ClientOptions MediaOptions() {
    auto o = Options();
    o.MediaHostOverride = host->Host();
    return o;
  }
  void ConnectWithMedia() {
    Connect(MediaOptions());
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }
  ProtoMsgTestPeer P() { return ProtoMsgTestPeer{*client}; }

  // The protocol receipt the client sent for a message id.
  base::Result<Node> WaitProtocolReceipt(const std::string& id, const std::string& type,
                                         std::chrono::nanoseconds limit = testenv::kWait) {
    return session->WaitFor(
        [&](const Node& n) {
          auto ag = n.AttrGetter();
          return n.Tag == "receipt" && ag.OptionalString("id") == id && ag.OptionalString("type") == type;
        },
        limit);
  }
  size_t ReceiptsOf(const std::string& type) {
    size_t n = 0;
    for (const auto& node : session->Received()) {
      if (node.Tag == "receipt" && node.AttrGetter().OptionalString("type") == type) n++;
    }
    return n;
  }
};

}  // namespace protomsgtest
}  // namespace corvimbel
