// A logged-in client on the fake WhatsApp server for the tests of what the server
// pushes: it records every event with its record, every log line, and finds the ack
// the client sent for a pushed element.
#pragma once

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/group.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/fakewa/groups.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace corvimbel {

// The group cache and queries, which only the sending path calls.
struct GroupTestPeer {
  static base::Result<GroupMetaPtr> Cached(Client& c, const types::JID& jid) {
    return c.groups_->Cached(base::Context::Background(), jid);
  }
  // The entry as it is now, without asking the server; null when there is none.
  static GroupMetaPtr Peek(Client& c, const types::JID& jid) {
    base::MutexLock g(c.groups_->group_cache_lock_);
    auto it = c.groups_->group_cache_.find(jid);
    return it == c.groups_->group_cache_.end() ? nullptr : it->second;
  }
  static void Drop(Client& c, const types::JID& jid) { c.groups_->Drop(jid); }
  static base::Result<types::GroupInfo> Info(Client& c, const types::JID& jid) {
    return c.groups_->getGroupInfo(base::Context::Background(), jid, true);
  }
};

}  // namespace corvimbel

namespace corvimbel::pushtest {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using namespace std::chrono_literals;

inline constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";

using EventLog = clienttest::EventRecorder;

class PushTest : public clienttest::ClientFixture {
 protected:
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::shared_ptr<fakewa::Session> session;
  EventLog events;
  // The next event handler's answer (false marks the event as failed).
  std::atomic<bool> handler_result{true};

  void SetUp() override {
    auto s = fakewa::WAServer::Start();
    ASSERT_TRUE(s) << s.error().What();
    server = std::move(*s);
  }

  ClientOptions Options() { return BaseOptions(); }

  void Connect(bool synchronous_ack = false) {
    client = Client::NewClient(linked.device, Options());
    ClientSeam::Options(*client).SynchronousAck = synchronous_ack;
    client->AddEventHandlerWithSuccessStatus([this](const Event& e) {
      events.Add(e);
      return handler_result.load();
    });
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_GE(events.WaitFor([](const Event& e) { return e.Is<events::Connected>(); }), 0);
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }

  // The ack the client sent for the element with this id.
  base::Result<Node> WaitAck(const std::string& id, std::chrono::nanoseconds limit = testenv::kWait) {
    return session->WaitFor([&](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; },
                            limit);
  }

  // Pushes a marker after what a case pushed and waits for its event: the handler
  // queue handles one element at a time, so every event of the case (for the types
  // handled in place) is in the log once the marker's event is. Returns the events
  // since `from`, without the marker's.
  std::vector<Event> EventsUntilMarker(size_t from, const std::string& marker) {
    Node n{"call", {{"from", types::NewJID("marker", types::DefaultUserServer)}, {"id", marker}, {"t", "1"}}, {}};
    EXPECT_TRUE(session->Push(n));
    int at = events.WaitFor(
        [&](const Event& e) {
          auto* u = e.As<events::UnknownCallEvent>();
          return u && u->Node && u->Node->AttrGetter().OptionalString("id") == marker;
        },
        from);
    EXPECT_GE(at, 0) << "marker " << marker << " never arrived";
    auto all = events.Snapshot();
    if (at < 0) return {};
    return std::vector<Event>(all.begin() + static_cast<long>(from), all.begin() + at);
  }

  void TearDown() override {
    client.reset();
    session.reset();
    ClientFixture::TearDown();
  }
};

}  // namespace corvimbel::pushtest
