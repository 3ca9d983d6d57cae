// Decrypted messages: message secrets, protocol messages of the own account (key
// shares, LID migration, placeholder resends), the message event that follows, and
// Messenger/Instagram (version 3) payloads.
#include <gtest/gtest.h>

#include "armadillo/ArmadilloUnsupported.pb.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "testing/clienttest/protomsg_testutil.h"
#include "testing/testenv/wait.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel {
namespace {

using namespace protomsgtest;
namespace e2e = WAWebProtobufsE2E;

// In the tests below, false from Decrypted means that the message was handled and true that a
// handler failed.
class ProtoMsgTest : public ProtoMsgFixture {};

// The secret sits in the outer message and the root chat inside the device-sent wrapper, so both
// levels must be read. The lookup has to use the group from the root chat, not the chat the
// message arrived in.
TEST_F(ProtoMsgTest, OwnMessageSecretGoesUnderTheRootSecretChat) {
  ConnectWithMedia();
  e2e::Message m;
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  auto* inner = m.mutable_devicesentmessage()->mutable_message();
  inner->mutable_rootsecretdistributemessage()->set_chatjid("120363000000000001@g.us");
  inner->set_conversation("hi");
  // The second argument is the sending device. It stays part of the key the secret is stored
  // under, hence 1234567:3 in the lookup.
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("SEC1", 3), m));
  auto got = linked.device->MsgSecrets()->GetMessageSecret(ctx, J("120363000000000001@g.us"),
                                                           J("1234567:3@s.whatsapp.net"), "SEC1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Secret.value_or(""), std::string(32, 's'));

  // Another account's message keeps its own chat, and a bad root chat stores nothing.
  e2e::Message other;
  other.mutable_messagecontextinfo()->set_messagesecret("t");
  // The same root chat as above, but from another account: the IsFromMe check ignores it, and the
  // secret is found under 5550001, the chat it came in.
  other.mutable_rootsecretdistributemessage()->set_chatjid("120363000000000001@g.us");
  EXPECT_FALSE(P().Decrypted(FromOther("SEC2"), other));
  EXPECT_EQ(linked.device->MsgSecrets()
                ->GetMessageSecret(ctx, J("5550001@s.whatsapp.net"), J("5550001@s.whatsapp.net"), "SEC2")
                ->Secret.value_or(""),
            "t");
  e2e::Message bad;
  bad.mutable_messagecontextinfo()->set_messagesecret("u");
  bad.mutable_rootsecretdistributemessage()->set_chatjid("a:b:c@@");
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("SEC3"), bad));
  EXPECT_EQ(LogCount("Failed to parse chat JID a:b:c@@ from root secret distribute message"), 1u);
  // All three messages reach the application, the one with the unusable root chat included:
  // trouble with a secret does not hold back the event.
  EXPECT_EQ(rec.Count(events::Kind::Message), 3u);
}

// UnwrapRaw must put the inner text into Message and set IsEphemeral, while RawMessage still shows
// the wrapper. The retry count of 2 has to pass through unchanged.
TEST_F(ProtoMsgTest, MessageEventIsUnwrappedAndCarriesTheRetryCount) {
  ConnectWithMedia();
  e2e::Message m;
  m.mutable_ephemeralmessage()->mutable_message()->set_conversation("inside");
  EXPECT_FALSE(P().Decrypted(FromOther("M1"), m, 2));
  auto evt = rec.Wait<events::Message>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->Info.ID, "M1");
  EXPECT_EQ(evt->RetryCount, 2);
  EXPECT_TRUE(evt->IsEphemeral);
  ASSERT_TRUE(evt->Message);
  EXPECT_EQ(evt->Message->conversation(), "inside");
  EXPECT_TRUE(evt->RawMessage->has_ephemeralmessage());

  // A failing handler is reported to the caller.
  client->AddEventHandlerWithSuccessStatus([](const Event&) { return false; });
  EXPECT_TRUE(P().Decrypted(FromOther("M2"), m));
}

// FromOther gives a one-to-one chat, so the key must stop at the IsGroup check in
// processProtocolParts. The message itself still counts as handled.
TEST_F(ProtoMsgTest, SenderKeyOutsideAGroupIsLoggedAndIgnored) {
  ConnectWithMedia();
  e2e::Message m;
  m.mutable_senderkeydistributionmessage()->set_groupid("g-1");
  m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage("junk");
  EXPECT_FALSE(P().Decrypted(FromOther("SK1"), m));
  EXPECT_EQ(LogCount("Got sender key distribution message in non-group chat 5550001@s.whatsapp.net from "
                     "5550001@s.whatsapp.net (skdm group ID g-1)"),
            1u);
  // The warning above reads "message in non-group chat", so this text does not match it and would
  // count only a line written further along.
  EXPECT_EQ(LogCount("sender key distribution message from"), 0u);  // never handed to the Signal layer
}

// Sends a key share, a LID migration and a history announcement from a foreign account. Each must
// stop at the IsFromMe check in handleProtocolMessage yet still arrive as an ordinary message
// event; the checks then go through every place where one of them would have left a trace.
TEST_F(ProtoMsgTest, ProtocolMessagesFromAnotherAccountAreIgnored) {
  ConnectWithMedia();
  auto share = fakewa::AppStateKeyShareMessage({{std::string("\x07\x07", 2), std::string(32, 'k'), 5, 1}});
  auto lid = fakewa::LIDMigrationMessage({{123, 456}}, 1700000000);
  auto hist = fakewa::HistorySyncMessage(fakewa::InlineHistoryNotification(fakewa::CompressHistory("\x08\x02")));
  for (const auto* m : {&share, &lid, &hist}) EXPECT_FALSE(P().Decrypted(FromOther("X"), *m));
  EXPECT_TRUE(rec.WaitCount(events::Kind::Message, 3));
  EXPECT_FALSE(linked.device->AppStateKeys()->GetAppStateSyncKey(ctx, std::string("\x07\x07", 2))->has_value());
  EXPECT_TRUE(linked.device->LIDs()->GetLIDForPN(ctx, J("123@s.whatsapp.net"))->IsZero());
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 0);
  // No history sync was queued, so its loop was never started.
  EXPECT_FALSE(P().LoopRunning());
  EXPECT_EQ(ReceiptsOf("hist_sync"), 0u);
}

TEST_F(ProtoMsgTest, LIDMigrationPayloadIsStored) {
  ConnectWithMedia();
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("L1"), fakewa::LIDMigrationMessage({{123, 456}, {777, 888}}, 1700000000)));
  EXPECT_EQ(linked.device->LIDs()->GetLIDForPN(ctx, J("123@s.whatsapp.net"))->String(), "456@lid");
  EXPECT_EQ(linked.device->LIDs()->GetPNForLID(ctx, J("888@lid"))->String(), "777@s.whatsapp.net");
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 1700000000);
  EXPECT_EQ(LogCount("Stored PN-LID mappings from sync message pair_count=2"), 1u);

  // The migration time is kept once set; a payload that does not parse stores nothing.
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("L2"), fakewa::LIDMigrationMessage({}, 1800000000)));
  // The second message carries a later time and no mappings; the first time must survive it.
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 1700000000);
  e2e::Message bad;
  bad.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("\x0a\x05\x08");
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("L3"), bad));
  EXPECT_EQ(LogCount("Failed to unmarshal LID migration mapping sync payload"), 1u);
  // Reloaded from the database, the time is still there.
  auto reloaded = linked.container->GetFirstDevice(ctx);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->LIDMigrationTimestamp(), 1700000000);
}

// Shares one key that was asked for and one that was not. Both must be stored, and the requested
// one must lead to a fetch of the app-state collections.
TEST_F(ProtoMsgTest, AppStateKeyShareStoresTheKeysAndFetches) {
  ConnectWithMedia();
  const std::string requested("\x0a\x0b", 2), unrequested("\x0c\x0d", 2);
  // Takes the id as lower-case hex of its two raw bytes, while the log lines below show it in
  // upper case, as UpperHex writes it.
  P().RequestedKey("0a0b");
  size_t iqs_before = session->Received().size();
  EXPECT_FALSE(
      P().Decrypted(FromOwnPhone("K1"), fakewa::AppStateKeyShareMessage({{requested, std::string(32, 'r'), 11, 7},
                                                                         {unrequested, std::string(32, 'u'), 12, 8}})));
  // The share is handled in a store task, so Decrypted returns before the keys are in. This line
  // is logged after a successful put, which makes the store lookups below free of a race.
  ASSERT_TRUE(WaitLog("Received app state sync key 0A0B (ts: 11, requested: true)"));
  ASSERT_TRUE(WaitLog("Received app state sync key 0C0D (ts: 12, requested: false)"));
  auto k = linked.device->AppStateKeys()->GetAppStateSyncKey(ctx, requested);
  ASSERT_TRUE(k && k->has_value());
  EXPECT_EQ((*k)->Data, std::string(32, 'r'));
  EXPECT_EQ((*k)->Timestamp, 11);
  e2e::AppStateSyncKeyFingerprint fp;
  ASSERT_TRUE(fp.ParseFromString((*k)->Fingerprint));
  EXPECT_EQ(fp.rawid(), 7u);
  EXPECT_TRUE(linked.device->AppStateKeys()->GetAppStateSyncKey(ctx, unrequested)->has_value());
  // A requested key lifts the only-if-not-synced restriction: every collection is asked for.
  auto fetched = session->WaitFor(
      [&](const Node& n) {
        if (!clienttest::IsIQ(n, "w:sync:app:state")) return false;
        const auto& sync = n.GetChildByTag("sync");
        for (const auto& c : sync.GetChildren()) {
          if (c.AttrGetter().OptionalString("name") == "regular_low") return true;
        }
        return false;
      },
      testenv::kWait);
  EXPECT_TRUE(fetched) << "no fetch of regular_low after the key share";
  EXPECT_GT(session->Received().size(), iqs_before);
}

// Serializes one web message as the phone would return it. Without a participant the field stays
// unset, which in a group leaves ParseWebMessage with no sender.
std::string WebMessage(const std::string& remote, bool from_me, const std::string& id, const std::string& text,
                       const std::string& participant = "") {
  WAWebProtobufsWeb::WebMessageInfo w;
  w.mutable_key()->set_remotejid(remote);
  w.mutable_key()->set_fromme(from_me);
  w.mutable_key()->set_id(id);
  if (!participant.empty()) w.set_participant(participant);
  w.mutable_message()->set_conversation(text);
  w.set_messagetimestamp(1700000000);
  return w.SerializeAsString();
}

// Five items cover the outcomes: a direct message, an item without a response, a group message
// without a sender, one with a sender, and an own message. The second and third must be skipped
// without stopping the rest.
TEST_F(ProtoMsgTest, PlaceholderResendFromThePhoneGivesMessageEvents) {
  ConnectWithMedia();
  auto resend = fakewa::PlaceholderResendMessage(
      "REQ1", {WebMessage("5550001@s.whatsapp.net", false, "ORIG1", "one"), "",
               WebMessage("120363000000000009@g.us", false, "ORIG2", "no sender"),
               WebMessage("120363000000000009@g.us", false, "ORIG3", "three", "5550002@s.whatsapp.net"),
               WebMessage("5550001@s.whatsapp.net", true, "ORIG4", "mine")});
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("PR1"), resend));
  auto evts = rec.Take();
  std::vector<std::string> ids;
  for (const auto& e : evts) {
    const auto* m = e.As<events::Message>();
    ASSERT_TRUE(m);
    ids.push_back(m->Info.ID);
    // The outer message is an ordinary event and has neither a request id nor a web message behind
    // it.
    if (m->Info.ID == "PR1") continue;
    EXPECT_EQ(m->UnavailableRequestID, "REQ1");
    ASSERT_TRUE(m->SourceWebMsg);
    EXPECT_EQ(m->Info.Timestamp, base::Time{} + std::chrono::seconds(1700000000));
  }
  // The resent messages come first because protocol parts are processed before the outer event is
  // dispatched.
  EXPECT_EQ(ids, (std::vector<std::string>{"ORIG1", "ORIG3", "ORIG4", "PR1"}));
  const auto* three = evts[1].As<events::Message>();
  EXPECT_EQ(three->Info.Sender.String(), "5550002@s.whatsapp.net");
  EXPECT_TRUE(three->Info.IsGroup);
  EXPECT_EQ(three->Message->conversation(), "three");
  // An own message in a phone-number chat gets the account's phone-number address without a device
  // as its sender.
  EXPECT_EQ(evts[2].As<events::Message>()->Info.Sender.String(), "1234567@s.whatsapp.net");
  // Items are numbered from 1 with skipped ones included, so the empty second entry is #2 and the
  // group message without a sender is #3.
  EXPECT_EQ(LogCount("Missing response in item #2 of response to REQ1"), 1u);
  EXPECT_EQ(LogCount("Failed to parse web message info in item #3 of response to REQ1: couldn't find sender of message "
                     "ORIG2"),
            1u);

  // From a companion device the answer is not trusted: only the message itself.
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("PR2", 7), resend));
  evts = rec.Take();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0].As<events::Message>()->Info.ID, "PR2");

  // A failing handler of a resent message withholds the outer event and reports failure.
  client->AddEventHandlerWithSuccessStatus([](const Event& e) {
    const auto* m = e.As<events::Message>();
    return !(m && m->Info.ID == "ORIG1");
  });
  EXPECT_TRUE(P().Decrypted(FromOwnPhone("PR3"), resend));
  for (const auto& e : rec.Take()) EXPECT_NE(e.As<events::Message>()->Info.ID, "PR3");
}

// The protocol message has none of the parts that handleProtocolMessage acts on, so the category
// alone must bring about the receipt.
TEST_F(ProtoMsgTest, PeerCategoryGetsAPeerReceipt) {
  ConnectWithMedia();
  auto info = FromOwnPhone("PEER1");
  info.Category = "peer";
  e2e::Message m;
  m.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::REVOKE);
  EXPECT_FALSE(P().Decrypted(info, m));
  // The receipt is sent from a separate task, so the test has to wait for it.
  EXPECT_TRUE(WaitProtocolReceipt("PEER1", "peer_msg"));
}

// ---- Messenger and Instagram payloads ----

WACommon::SubProtocol Sub(const google::protobuf::Message& m, int version) {
  WACommon::SubProtocol s;
  s.set_payload(m.SerializeAsString());
  s.set_version(version);
  return s;
}

// Builds the plaintext of a version 3 message. A null app leaves the payload out, and a non-empty
// skdm_group adds a sender key. The version belongs to the application payload inside the
// transport, not to the subprotocol nested in the application.
std::string Transport(const WAMsgApplication::MessageApplication* app, int version = 2,
                      const std::string& skdm_group = "") {
  WAMsgTransport::MessageTransport t;
  if (app) *t.mutable_payload()->mutable_applicationpayload() = Sub(*app, version);
  if (!skdm_group.empty()) {
    auto* s = t.mutable_protocol()->mutable_ancillary()->mutable_skdm();
    s->set_groupid(skdm_group);
    s->set_axolotlsenderkeydistributionmessage("junk");
  }
  return t.SerializeAsString();
}

// The callback fills in the subprotocol part, so a case needs to state only what sets it apart.
WAMsgApplication::MessageApplication AppWith(
    const std::function<void(WAMsgApplication::MessageApplication_SubProtocolPayload*)>& f) {
  WAMsgApplication::MessageApplication app;
  f(app.mutable_payload()->mutable_subprotocol());
  return app;
}

// Runs each payload through the same steps and compares three results: whether decoding failed,
// whether an event was dispatched, and which warning was logged. A decode failure must never come
// with an event.
TEST_F(ProtoMsgTest, V3PayloadsBecomeFBMessagesOrDecodeFailures) {
  ConnectWithMedia();
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hello");
  auto consumer_v1 = AppWith([&](auto* sp) { *sp->mutable_consumermessage() = Sub(consumer, 1); });
  // The same content as consumer_v1 with another version number, so the refusal can only come from
  // the version check.
  auto consumer_v2 = AppWith([&](auto* sp) { *sp->mutable_consumermessage() = Sub(consumer, 2); });
  // Voip content is not decoded: its bytes and version, 9 here, must come out unchanged in an
  // Unsupported_Voip.
  auto voip = AppWith([&](auto* sp) {
    sp->mutable_voip()->set_payload("raw-voip");
    sp->mutable_voip()->set_version(9);
  });
  WAMsgApplication::MessageApplication no_payload;
  // Gives the check something to recognize, as an application without a payload is still
  // dispatched, with a null Message.
  no_payload.mutable_metadata()->set_groupid("x");
  WAMsgApplication::MessageApplication core;
  // Calling the mutable accessor is enough to mark the field as present, even though it stays
  // empty; the Instagram add below relies on the same.
  core.mutable_payload()->mutable_corecontent();
  InstamadilloTransportPayload::TransportPayload ig;
  ig.mutable_add();
  WAMsgTransport::MessageTransport ig_transport;
  *ig_transport.mutable_payload()->mutable_applicationpayload() = Sub(ig, 3);

  // decode_failed and dispatched are separate because a transport without a payload is neither:
  // nothing went wrong, and there is nothing to deliver. A null check leaves the event's content
  // unexamined.
  struct Case {
    const char* name;
    std::string plaintext;
    bool decode_failed;
    bool dispatched;
    std::string log;  // a warning that must appear, when set
    std::function<void(const events::FBMessage&)> check;
  };
  std::vector<Case> cases = {
      {"consumer v1", Transport(&consumer_v1), false, true, "",
       [](const events::FBMessage& e) {
         auto* c = dynamic_cast<const WAConsumerApplication::ConsumerApplication*>(e.Message.get());
         ASSERT_TRUE(c);
         EXPECT_EQ(c->payload().content().messagetext().text(), "hello");
         EXPECT_TRUE(e.FBApplication);
         EXPECT_TRUE(e.Transport);
         EXPECT_EQ(e.RetryCount, 1);
       }},
      {"consumer v2", Transport(&consumer_v2), true, false,
       "Failed to decode armadillo message from 5550001@s.whatsapp.net: unsupported subprotocol version 2", nullptr},
      {"voip", Transport(&voip), false, true, "",
       [](const events::FBMessage& e) {
         auto* v = dynamic_cast<const armadillo::Unsupported_Voip*>(e.Message.get());
         ASSERT_TRUE(v);
         EXPECT_EQ(v->payload(), "raw-voip");
         EXPECT_EQ(v->version(), 9);
       }},
      {"application without payload", Transport(&no_payload), false, true, "",
       [](const events::FBMessage& e) {
         EXPECT_FALSE(e.Message);
         ASSERT_TRUE(e.FBApplication);
         EXPECT_EQ(e.FBApplication->metadata().groupid(), "x");
       }},
      {"core content", Transport(&core), true, false, "unsupported core content payload", nullptr},
      {"payload version 4", Transport(&consumer_v1, 4), true, false,
       "unsupported subprotocol version 4 in MessageTransport", nullptr},
      {"not a transport", std::string("\xff\xff\xff", 3), true, false, "failed to unmarshal transport: ", nullptr},
      {"no payload", Transport(nullptr), false, false, "", nullptr},
      {"instagram add", ig_transport.SerializeAsString(), false, true, "",
       [](const events::FBMessage& e) {
         EXPECT_TRUE(dynamic_cast<const InstamadilloAddMessage::AddMessagePayload*>(e.Message.get()));
         EXPECT_TRUE(e.IGTransport);
         EXPECT_FALSE(e.FBApplication);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards the events left from connecting or from the case before, so the count below belongs
    // to this case alone.
    rec.Take();
    auto out = P().Armadillo(FromOther("FB1"), c.plaintext, 1);
    EXPECT_EQ(out.DecodeFailed, c.decode_failed);
    EXPECT_FALSE(out.HandlerFailed);
    auto evts = rec.Take();
    // Must be an assertion that ends the test, since evts[0] is read next.
    ASSERT_EQ(evts.size(), c.dispatched ? 1u : 0u);
    if (c.dispatched && c.check) c.check(*evts[0].As<events::FBMessage>());
    if (!c.log.empty()) {
      EXPECT_GE(LogCount(c.log), 1u) << c.log;
    }
  }
}

// The transport holds only a sender key for grp-7, yet the chat is one-to-one. The key is logged
// and dropped, which is no decode failure, and without a payload no event follows.
TEST_F(ProtoMsgTest, V3SenderKeyOutsideAGroupIsNotInstalled) {
  ConnectWithMedia();
  auto out = P().Armadillo(FromOther("FB2"), Transport(nullptr, 2, "grp-7"));
  EXPECT_FALSE(out.DecodeFailed);
  EXPECT_EQ(LogCount("(skdm group ID grp-7)"), 1u);
  EXPECT_EQ(rec.Count(events::Kind::FBMessage), 0u);
}

}  // namespace
}  // namespace corvimbel
