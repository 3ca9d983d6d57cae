#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/clienttest/notification_testutil.h"

namespace corvimbel::pushtest {
namespace {

Node Notification(std::string id, std::optional<std::string> type, std::vector<Node> children = {},
                  binary::Attrs extra = {}) {
  binary::Attrs a = std::move(extra);
  a["id"] = std::move(id);
  a["from"] = types::ServerJID();
  a["t"] = "1700000000";
  if (type) a["type"] = *type;
  return Node{"notification", std::move(a), children.empty() ? binary::Value() : binary::Value(std::move(children))};
}

using DispatchTest = PushTest;

// Every type is acknowledged at once with the element's id, from and type; the known
// ones reach a handler, the others log one debug line.
TEST_F(DispatchTest, EveryTypeIsAcknowledgedAndOnlyUnknownOnesAreUnhandled) {
  Connect();
  const std::vector<std::string> known = {"status",
                                          "devices",
                                          "encrypt",
                                          "picture",
                                          "mediaretry",
                                          "server_sync",
                                          "account_sync",
                                          "fbid:devices",
                                          "privacy_token",
                                          "crsc_continuation",
                                          "link_code_companion_reg",
                                          "passkey_prologue_request"};
  int n = 0;
  for (const auto& type : known) {
    std::string id = "known-" + std::to_string(n++);
    ASSERT_TRUE(session->Push(Notification(id, type)));
    auto ack = WaitAck(id);
    ASSERT_TRUE(ack) << type;
    auto ag = ack->AttrGetter();
    EXPECT_EQ(ag.OptionalString("class"), "notification") << type;
    EXPECT_EQ(ag.OptionalString("type"), type) << type;
    EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), types::ServerJID()) << type;
  }
  for (std::string type : {"Encrypt", "future_kind"}) {
    std::string id = "unknown-" + type;
    ASSERT_TRUE(session->Push(Notification(id, type)));
    ASSERT_TRUE(WaitAck(id)) << type;
  }
  EventsUntilMarker(0, "m-unknown");
  EXPECT_EQ(LogCount("Unhandled notification with type Encrypt"), 1u);
  EXPECT_EQ(LogCount("Unhandled notification with type future_kind"), 1u);
  EXPECT_EQ(LogCount("Unhandled notification with type"), 2u);

  // Without a type nothing runs and nothing is logged, but the ack still goes out.
  size_t lines = sink->Lines().size();
  ASSERT_TRUE(session->Push(Notification("typeless", std::nullopt)));
  auto ack = WaitAck("typeless");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->Attrs.contains("type"));
  EventsUntilMarker(0, "m-typeless");
  auto after = sink->Lines();
  for (size_t i = lines; i < after.size(); i++) {
    // The frame logs of the wire show every element; the handlers' own lines must not.
    if (after[i].find("sublogger=Recv") != std::string::npos || after[i].find("sublogger=Send") != std::string::npos)
      continue;
    EXPECT_EQ(after[i].find("typeless"), std::string::npos) << after[i];
  }
}

TEST_F(DispatchTest, CompanionRegRefreshRotatesTheADVSecretOnlyForADirectChild) {
  linked.device->SetAdvSecretKey(std::string(32, '\x07'));
  Connect();
  struct Case {
    const char* name;
    std::vector<Node> children;
    bool rotates;
  };
  std::vector<Case> cases = {
      {"pair-device-rotate-qr", {Node{"pair-device-rotate-qr", {}, {}}}, true},
      {"companion_reg_refresh", {Node{"companion_reg_refresh", {}, {}}}, true},
      {"grandchild", {Node{"wrapper", {}, std::vector<Node>{Node{"pair-device-rotate-qr", {}, {}}}}}, false},
      {"no child", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string before = linked.device->AdvSecretKey();
    size_t from = events.Snapshot().size();
    std::string id = "crr-" + std::to_string(n++);
    ASSERT_TRUE(session->Push(Notification(id, "companion_reg_refresh", c.children)));
    ASSERT_TRUE(WaitAck(id)) << c.name;
    auto got = EventsUntilMarker(from, "m-" + id);
    std::string after = linked.device->AdvSecretKey();
    if (!c.rotates) {
      EXPECT_TRUE(got.empty()) << c.name;
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    auto* r = got[0].As<events::RotateADVSecret>();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->OldSecret, base::Base64Encode(before)) << c.name;
    EXPECT_EQ(r->NewSecret, base::Base64Encode(after)) << c.name;
    EXPECT_EQ(after.size(), 32u) << c.name;
    EXPECT_NE(after, before) << c.name;
  }
  EXPECT_EQ(LogCount("Unrecognized companion reg refresh notification: <notification"), 2u);
}

// With synchronous acks the ack waits for the handler, and a group notification
// whose event a handler refused is not acknowledged, so that the server sends it
// again. Acks then go out in the order of the elements, so the marker's ack shows
// that the one before it was withheld.
TEST_F(DispatchTest, SynchronousAckWithholdsARefusedGroupEvent) {
  Connect(/*synchronous_ack=*/true);
  const auto group = types::NewJID("120363000000000040", types::GroupServer);
  const auto lid = types::NewJID("555", types::HiddenUserServer);
  const auto pn = types::NewJID("5555", types::DefaultUserServer);
  auto marker_acked_after = [&](const std::string& id, const std::string& marker) {
    EventsUntilMarker(0, marker);
    auto ack = WaitAck(marker);
    EXPECT_TRUE(ack);
    auto got = session->Received();
    bool case_acked = std::any_of(got.begin(), got.end(), [&](const Node& n) {
      return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id;
    });
    return case_acked;
  };

  handler_result = false;
  ASSERT_TRUE(session->Push(fakewa::GroupNotification(
      "refused", group, {Node{"add", {}, std::vector<Node>{fakewa::ChangeParticipant(lid, pn)}}})));
  EXPECT_FALSE(marker_acked_after("refused", "m-refused"));
  EXPECT_EQ(LogCount("Not sending ack for node"), 1u);
  EXPECT_EQ(*linked.device->LIDs()->GetPNForLID(base::Context::Background(), lid), pn);
  EXPECT_GE(events.WaitFor([](const Event& e) { return e.Is<events::GroupInfo>(); }), 0);

  // A parse failure dispatches nothing, so nothing refuses it: acknowledged.
  handler_result = true;
  ASSERT_TRUE(session->Push(fakewa::GroupNotification("unparsable", group, {Node{"not_announcement", {}, {}}})));
  EXPECT_TRUE(marker_acked_after("unparsable", "m-unparsable"));
  // Other types are acknowledged when their handler returns, whatever it made of them.
  handler_result = false;
  ASSERT_TRUE(session->Push(Notification("other", "future_kind")));
  EXPECT_TRUE(marker_acked_after("other", "m-other"));
  EXPECT_EQ(LogCount("Not sending ack for node"), 1u);
}

}  // namespace
}  // namespace corvimbel::pushtest
