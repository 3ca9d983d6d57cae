// History sync from the own phone: the receipt, the download from the fake media host
// or the inline payload, inflation with its size cap, the storage steps in order, the
// event, the deletion of the blob, and the one loop task's lifetime.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/protomsg_testutil.h"
#include "testing/testenv/wait.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel {
namespace {

using namespace protomsgtest;
namespace hs = WAWebProtobufsHistorySync;

base::Time Unix(int64_t s) { return base::Time{} + std::chrono::seconds(s); }

// The chat in the message key is copied from the conversation, so its ID must be set before this
// is called. Empty participant arguments leave their fields unset instead of storing an empty
// string, which lets a caller build a message with no sender information at all.
void AddSecretMessage(hs::Conversation* conv, const std::string& id, bool from_me, const std::string& secret,
                      const std::string& key_participant = "", const std::string& participant = "") {
  auto* web = conv->add_messages()->mutable_message();
  web->mutable_key()->set_remotejid(conv->id());
  web->mutable_key()->set_fromme(from_me);
  web->mutable_key()->set_id(id);
  if (!key_participant.empty()) web->mutable_key()->set_participant(key_participant);
  if (!participant.empty()) web->set_participant(participant);
  web->set_messagesecret(secret);
}

// A blob that exercises every storage step.
hs::HistorySync FullBlob() {
  hs::HistorySync b;
  b.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
  b.set_chunkorder(3);
  b.set_progress(40);
  b.set_nctsalt("salt-1");
  // The first pair uses the older c.us server name, while the first test looks the mapping up
  // under s.whatsapp.net, so storing has to bring the number to that form.
  auto* m = b.add_phonenumbertolidmappings();
  m->set_pnjid("5550003@c.us");
  m->set_lidjid("3003@lid");
  // This pair has a phone number that does not parse. It gives exactly one logged failure and is
  // left out of the count, so two pairs in the blob end as pair_count=1.
  auto* bad = b.add_phonenumbertolidmappings();
  bad->set_pnjid("x:y:z@@");
  bad->set_lidjid("1@lid");

  auto* pn = b.add_conversations();  // its LID is known: the token goes under the LID
  pn->set_id("5550001@s.whatsapp.net");
  pn->set_tctoken("tok-pn");
  pn->set_tctokentimestamp(1700000100);
  pn->set_tctokensendertimestamp(1700000050);
  AddSecretMessage(pn, "PN-IN", false, "sec-pn-in");
  AddSecretMessage(pn, "PN-OUT", true, "sec-pn-out");

  auto* group = b.add_conversations();  // no token for groups; senders from participants
  group->set_id("120363000000000001@g.us");
  group->set_tctoken("tok-group");
  group->set_tctokentimestamp(1700000100);
  // Of the four group messages two are stored: one takes its sender from the key's participant,
  // the next from the message's own participant. The third has no sender and the fourth no ID, so
  // neither is kept. With the two messages of the first chat that makes the 4 secret keys the test
  // expects in the log.
  AddSecretMessage(group, "G-KEY", false, "sec-g1", "5550002@s.whatsapp.net");
  AddSecretMessage(group, "G-WEB", false, "sec-g2", "", "5550004@s.whatsapp.net");
  AddSecretMessage(group, "G-NONE", false, "sec-g3");
  AddSecretMessage(group, "", false, "sec-noid", "5550002@s.whatsapp.net");

  auto* skipped = b.add_conversations();  // an ID that does not parse is skipped whole
  skipped->set_id("a:b:c@@");
  AddSecretMessage(skipped, "BAD", true, "never");

  b.add_pushnames()->set_id("5550001@s.whatsapp.net");  // not a PUSH_NAME blob: ignored
  b.mutable_pushnames(0)->set_pushname("Ignored");
  b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
  b.set_companionmetanonce("nonce-1");
  return b;
}

class HistoryTest : public ProtoMsgFixture {
 protected:
  void SetUp() override {
    ProtoMsgFixture::SetUp();
    // The mapping must exist before the blob arrives: the token of chat 5550001 can only be filed
    // under 1001@lid if the number's LID is already known.
    ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping(ctx, J("1001@lid"), J("5550001@s.whatsapp.net")));
  }
  // A failed query gives "<error>" and a missing secret gives an empty string, so a test that
  // expects nothing to be stored does not pass because of a storage error.
  std::string Secret(const char* chat, const char* sender, const char* id) {
    auto s = linked.device->MsgSecrets()->GetMessageSecret(ctx, J(chat), J(sender), id);
    return s ? s->Secret.value_or("") : "<error>";
  }
};

TEST_F(HistoryTest, NotificationFromThePhoneIsDownloadedStoredReportedAndDeleted) {
  ConnectWithMedia();
  auto notif = fakewa::UploadHistoryBlob(*host, fakewa::CompressHistory(FullBlob().SerializeAsString()));
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("HS1"), fakewa::HistorySyncMessage(notif)));
  EXPECT_TRUE(WaitProtocolReceipt("HS1", "hist_sync"));

  auto evt = rec.Wait<events::HistorySync>();
  ASSERT_TRUE(evt);
  ASSERT_TRUE(evt->Data && evt->Notification);
  EXPECT_EQ(evt->Data->chunkorder(), 3u);
  // The event carries the blob as it was received: the conversation whose ID does not parse is
  // still among the three, although storage skips it.
  EXPECT_EQ(evt->Data->conversations_size(), 3);
  EXPECT_EQ(evt->Notification->directpath(), notif.directpath());
  EXPECT_EQ(rec.Count(events::Kind::Message), 1u);  // the announcement's own message event

  // The blob is deleted after the event.
  auto deleted_by = std::chrono::steady_clock::now() + testenv::kWait;
  // The deletion happens on another task after the event, so the test polls up to a limit. The
  // check that follows asks for exactly one deletion, which also catches a repeated one.
  while (fakewa::HistoryDeletes(*host, notif.directpath()) == 0 && std::chrono::steady_clock::now() < deleted_by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fakewa::HistoryDeletes(*host, notif.directpath()), 1u);

  // The storage steps ran in their order; the nonce is the last.
  ASSERT_TRUE(WaitLog("Saved companion meta nonce"));
  auto lines = sink->Lines();
  // Gives the index of the first log line that contains the text, or -1 when there is none.
  auto at = [&](std::string_view needle) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<int> order = {at("Received history sync (type INITIAL_BOOTSTRAP, chunk 3, progress 40)"),
                            at("Stored new NCT salt"),
                            at("Stored PN-LID mappings from history sync pair_count=1"),
                            at("Stored 4 message secret keys from history sync"),
                            at("Stored 1 privacy tokens from history sync"),
                            at("Saved chat DB LID migration timestamp"),
                            at("Saved companion meta nonce")};
  // Each step is checked for presence on its own because the order check alone could miss a gap:
  // positions such as -1, 4, 9 are sorted even though the first step never ran.
  for (size_t i = 0; i < order.size(); i++) EXPECT_GE(order[i], 0) << "step " << i << " missing";
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(LogCount("Failed to parse phone number from history sync pn_jid=x:y:z@@ lid_jid=1@lid"), 1u);

  // The first dereference opens the result of the query, the second the optional value inside it.
  EXPECT_EQ(**linked.device->NCTSalt()->GetNCTSalt(ctx), "salt-1");
  EXPECT_EQ(linked.device->LIDs()->GetLIDForPN(ctx, J("5550003@s.whatsapp.net"))->String(), "3003@lid");
  EXPECT_EQ(Secret("5550001@s.whatsapp.net", "5550001@s.whatsapp.net", "PN-IN"), "sec-pn-in");
  // A message sent by the user has its secret filed under the user's own number, not under the
  // chat's JID as for the incoming one above.
  EXPECT_EQ(Secret("5550001@s.whatsapp.net", "1234567@s.whatsapp.net", "PN-OUT"), "sec-pn-out");
  EXPECT_EQ(Secret("120363000000000001@g.us", "5550002@s.whatsapp.net", "G-KEY"), "sec-g1");
  EXPECT_EQ(Secret("120363000000000001@g.us", "5550004@s.whatsapp.net", "G-WEB"), "sec-g2");
  // The conversation named the chat by phone number, yet the token is looked up by LID. The
  // group's token adds nothing, hence the single privacy token in the log.
  auto token = linked.device->PrivacyTokens()->GetPrivacyToken(ctx, J("1001@lid"));
  ASSERT_TRUE(token && token->has_value());
  EXPECT_EQ((*token)->Token, "tok-pn");
  EXPECT_EQ((*token)->User.String(), "1001@lid");
  EXPECT_EQ((*token)->Timestamp, Unix(1700000100));
  EXPECT_EQ((*token)->SenderTimestamp, Unix(1700000050));
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 1690000000);
  EXPECT_EQ(linked.device->CompanionMetaNonce(), "nonce-1");
  // The blob did carry a push name for this contact, but its type is INITIAL_BOOTSTRAP, so the
  // name must not reach the contact store.
  EXPECT_EQ(linked.device->Contacts()->GetContact(ctx, J("5550001@s.whatsapp.net"))->PushName, "");
}

TEST_F(HistoryTest, InlinePushNameBlobNeedsNoDownloadAndStoresOnlyNames) {
  ConnectWithMedia();
  hs::HistorySync b;
  b.set_synctype(hs::HistorySync::PUSH_NAME);
  auto* p = b.add_pushnames();
  p->set_id("5550007@s.whatsapp.net");
  p->set_pushname("Asha");
  // A name of "-" is counted in the log line, which speaks of 2 push names, but the contact's name
  // still reads as empty afterwards.
  b.add_pushnames()->set_id("5550008@s.whatsapp.net");
  b.mutable_pushnames(1)->set_pushname("-");
  // A conversation with a secret is added to show that a PUSH_NAME blob stores its names and
  // nothing else: the lookup of NOPE below must come back empty.
  auto* conv = b.add_conversations();
  conv->set_id("5550007@s.whatsapp.net");
  AddSecretMessage(conv, "NOPE", false, "never");
  b.set_companionmetanonce("");  // present but empty: nothing saved
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("HS2"), fakewa::HistorySyncMessage(fakewa::InlineHistoryNotification(
                                                      fakewa::CompressHistory(b.SerializeAsString()), 4))));
  ASSERT_TRUE(rec.Wait<events::HistorySync>());
  ASSERT_TRUE(WaitLog("Updating contact store with 2 push names from history sync"));
  // The line is written before the names are stored.
  auto push_name = [&](const char* jid) { return linked.device->Contacts()->GetContact(ctx, J(jid))->PushName; };
  // Polls for at most 500 times 10 ms, about five seconds. The other checks come after it, when
  // the names have had time to be stored.
  for (int i = 0; i < 500 && push_name("5550007@s.whatsapp.net") != "Asha"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(push_name("5550007@s.whatsapp.net"), "Asha");
  EXPECT_EQ(push_name("5550008@s.whatsapp.net"), "");
  EXPECT_EQ(Secret("5550007@s.whatsapp.net", "5550007@s.whatsapp.net", "NOPE"), "");
  // The media host saw no GET, so the data can only have come from the payload inside the message.
  for (const auto& r : host->Requests()) EXPECT_NE(r.Method, "GET") << r.Target;
  EXPECT_EQ(LogCount("Saved companion meta nonce"), 0u);
}

TEST_F(HistoryTest, BlobsThatDoNotInflateOrParseAreDroppedWithTheirStep) {
  MakeClient(MediaOptions());
  // The cap is lowered so that a small blob can exceed it. It has to be in place before the first
  // download below.
  ClientSeam::Options(*client).MaxHistorySyncSize = 4096;
  hs::HistorySync big;
  big.set_synctype(hs::HistorySync::FULL);
  // 5000 equal letters compress to far less than 4096 bytes, so only a limit on the inflated size
  // can reject this blob; a check of the compressed size would let it through.
  big.set_companionmetanonce(std::string(5000, 'n'));
  std::string ok_blob = fakewa::CompressHistory(FullBlob().SerializeAsString());
  // A zlib stream ends in a four-byte checksum. Cutting six bytes removes that and the last two
  // bytes of compressed data, while the header stays valid, so the failure comes during inflation
  // and not while preparing it.
  std::string truncated = ok_blob.substr(0, ok_blob.size() - 6);
  // The literal is in two pieces because the letter a is a hex digit: written together, it would
  // be read as part of the escape before it. The length 9 is the four escaped bytes plus the five
  // characters of text.
  std::string no_sync_type =
      fakewa::CompressHistory(std::string("\x12\x07\x0a\x05"
                                          "a@b.c",
                                          9));
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"past the cap", fakewa::CompressHistory(big.SerializeAsString()),
       "failed to decompress: history sync blob inflates to more than 4096 bytes (Client.MaxHistorySyncSize)"},
      {"not zlib", "plain text", "failed to prepare to decompress: zlib: invalid header"},
      {"one byte", "x", "failed to prepare to decompress: unexpected EOF"},
      {"truncated", truncated, "failed to decompress: unexpected EOF"},
      {"required field missing", no_sync_type,
       "failed to unmarshal: proto: required field WAWebProtobufsHistorySync.HistorySync.syncType not set"},
  };
  for (const auto& c : cases) {
    // The error text names the step that failed: preparing to decompress, decompressing or
    // unmarshalling. The exact comparison therefore also checks where each blob was stopped.
    auto got = client->DownloadHistorySync(ctx, fakewa::InlineHistoryNotification(c.data), true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.error) << c.name;
  }
  // The blob past the cap carried a nonce, so an empty one here shows that nothing from a rejected
  // blob was stored.
  EXPECT_EQ(linked.device->CompanionMetaNonce(), "");
  // The uncut form of the truncated blob is accepted under the same cap, which shows that the cut
  // caused the failure above and not the blob's size or content.
  EXPECT_TRUE(client->DownloadHistorySync(ctx, fakewa::InlineHistoryNotification(ok_blob), true));

  // Through the loop: the blob past the cap is logged, not reported and not deleted.
  Connect();
  session = server->WaitSession(0);
  auto notif = fakewa::UploadHistoryBlob(*host, fakewa::CompressHistory(big.SerializeAsString()));
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("HS3"), fakewa::HistorySyncMessage(notif)));
  EXPECT_TRUE(WaitProtocolReceipt("HS3", "hist_sync"));
  // The failure line is awaited first, so the two zero counts below are read after the download
  // has been given up and not merely before it began.
  ASSERT_TRUE(WaitLog("Failed to download history sync: failed to decompress: history sync blob inflates"));
  EXPECT_EQ(rec.Count(events::Kind::HistorySync), 0u);
  EXPECT_EQ(fakewa::HistoryDeletes(*host, notif.directpath()), 0u);
}

TEST_F(HistoryTest, PrivacyTokenTimesFromHistory) {
  MakeClient(MediaOptions());
  auto user = J("2002@lid");
  // The starting point is a token of time 100 with sender time 90; the steps below replace these
  // values one at a time.
  ASSERT_TRUE(linked.device->PrivacyTokens()->PutPrivacyTokens(ctx, {{user, "old", Unix(100), Unix(90)}}));
  // An empty optional leaves the field out of the blob, which is a different case from a field
  // that is present with the value 0.
  auto blob_with = [](std::optional<uint64_t> ts, std::optional<uint64_t> sender_ts, const std::string& tok) {
    hs::HistorySync b;
    b.set_synctype(hs::HistorySync::RECENT);
    auto* c = b.add_conversations();
    c->set_id("2002@lid");
    c->set_tctoken(tok);
    if (ts) c->set_tctokentimestamp(*ts);
    if (sender_ts) c->set_tctokensendertimestamp(*sender_ts);
    return fakewa::InlineHistoryNotification(fakewa::CompressHistory(b.SerializeAsString()));
  };
  // Reads the database afresh on each call. The checks follow the download without waiting, so the
  // storage steps must be finished when DownloadHistorySync returns here.
  auto stored = [&] { return **linked.device->PrivacyTokens()->GetPrivacyToken(ctx, user); };

  // Without its time the token cannot be ordered: skipped, the stored one stays.
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob_with(std::nullopt, 500, "no-time"), true));
  EXPECT_EQ(stored().Token, "old");
  // Without a sender time the stored sender time is kept.
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob_with(200, std::nullopt, "newer"), true));
  EXPECT_EQ(stored().Token, "newer");
  EXPECT_EQ(stored().Timestamp, Unix(200));
  EXPECT_EQ(stored().SenderTimestamp, Unix(90));
  // With both, both replace.
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob_with(300, 250, "newest"), true));
  EXPECT_EQ(stored().SenderTimestamp, Unix(250));
}

// The two fields follow different rules. The migration time is stored once, from the first value
// above zero: 0 and -5 are passed over, 1690000000 is kept, and 1700000000 no longer changes it.
// The nonce is replaced whenever a different one arrives, so n1, n1, n1, n2 lead to two saves.
TEST_F(HistoryTest, DeviceRecordFieldsAreSetOnce) {
  MakeClient(MediaOptions());
  auto blob = [](int64_t migration, const std::string& nonce) {
    hs::HistorySync b;
    b.set_synctype(hs::HistorySync::RECENT);
    b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(migration);
    b.set_companionmetanonce(nonce);
    return fakewa::InlineHistoryNotification(fakewa::CompressHistory(b.SerializeAsString()));
  };
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob(0, "n1"), true));
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 0);
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob(-5, "n1"), true));
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 0);
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob(1690000000, "n1"), true));
  ASSERT_TRUE(client->DownloadHistorySync(ctx, blob(1700000000, "n2"), true));
  EXPECT_EQ(linked.device->LIDMigrationTimestamp(), 1690000000);
  EXPECT_EQ(LogCount("Saved companion meta nonce"), 2u);  // n1 once, then n2
  EXPECT_EQ(linked.device->CompanionMetaNonce(), "n2");
}

TEST_F(HistoryTest, FullQueueHoldsUpNoReceiptAndBlobsKeepTheirOrder) {
  ConnectWithMedia();
  clienttest::Latch release;
  std::atomic<int> seen{0};
  // Only the first history event blocks, because the counter is 0 just once. While that handler
  // waits, the loop cannot move on to the next blob and the queue behind it fills up.
  client->AddEventHandler([&](const Event& e) {
    if (e.Is<events::HistorySync>() && seen++ == 0) release.Wait();
  });
  constexpr int kBlobs = 40;  // more than the phone's 32-slot queue
  for (int i = 0; i < kBlobs; i++) {
    hs::HistorySync b;
    b.set_synctype(hs::HistorySync::RECENT);
    b.set_chunkorder(static_cast<uint32_t>(i));
    // Each blob has its own chunk order and nonce. The first shows the order in which events were
    // reported, the second the order in which blobs were stored.
    b.set_companionmetanonce("nonce-" + std::to_string(i));
    auto n = fakewa::InlineHistoryNotification(fakewa::CompressHistory(b.SerializeAsString()));
    EXPECT_FALSE(P().Decrypted(FromOwnPhone("Q" + std::to_string(i)), fakewa::HistorySyncMessage(n)));
  }
  // Every receipt went out while the first blob's event is still held.
  EXPECT_TRUE(WaitProtocolReceipt("Q" + std::to_string(kBlobs - 1), "hist_sync"));
  // Receipts are sent concurrently, so the one for the last message may arrive ahead of others.
  // Their total is therefore awaited separately.
  auto by = std::chrono::steady_clock::now() + testenv::kWait;
  while (ReceiptsOf("hist_sync") < kBlobs && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ReceiptsOf("hist_sync"), size_t{kBlobs});
  EXPECT_EQ(LogCount("Failed to send acknowledgement"), 0u);  // concurrent receipts all got through
  EXPECT_LE(rec.Count(events::Kind::HistorySync), 1u);        // the first one, held by the handler
  // Until this call the loop stands still, so the remaining events can only be awaited afterwards.
  release.Open();
  ASSERT_TRUE(rec.WaitCount(events::Kind::HistorySync, kBlobs, testenv::kWait));
  uint32_t next = 0;
  for (const auto& e : rec.Snapshot()) {
    if (const auto* h = e.As<events::HistorySync>()) {
      // The recorder keeps dispatch order, so the chunk orders must read 0, 1, 2 and so on up to
      // 39.
      EXPECT_EQ(h->Data->chunkorder(), next++);
    }
  }
  // Storage ran blob after blob: the last nonce wins.
  ASSERT_TRUE(WaitLog("Saved companion meta nonce", kBlobs));
  EXPECT_EQ(linked.device->CompanionMetaNonce(), "nonce-" + std::to_string(kBlobs - 1));
}

TEST_F(HistoryTest, LoopEndsWhenIdleAndWithTheConnection) {
  ConnectWithMedia();
  auto inline_blob = [] {
    hs::HistorySync b;
    b.set_synctype(hs::HistorySync::RECENT);
    return fakewa::HistorySyncMessage(
        fakewa::InlineHistoryNotification(fakewa::CompressHistory(b.SerializeAsString())));
  };
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("I1"), inline_blob()));
  ASSERT_TRUE(rec.WaitCount(events::Kind::HistorySync, 1));
  EXPECT_TRUE(P().LoopRunning());
  // 60 s on the client's clock without a notification end the loop.
  ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 60s));
  clock->Advance(60s);
  // This limit runs on real time, since the manual clock stands still unless a test advances it.
  auto by = std::chrono::steady_clock::now() + testenv::kWait;
  while (P().LoopRunning() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(P().LoopRunning());
  // The next notification starts a new loop.
  EXPECT_FALSE(P().Decrypted(FromOwnPhone("I2"), inline_blob()));
  // The recorder keeps earlier events, so the second notification brings the total to 2.
  ASSERT_TRUE(rec.WaitCount(events::Kind::HistorySync, 2));
  EXPECT_TRUE(P().LoopRunning());
  // Disconnect ends and joins it, before the session database may close.
  client->Disconnect();
  // There is no polling here, unlike after the idle timeout: the loop must already have ended when
  // Disconnect returns.
  EXPECT_FALSE(P().LoopRunning());
}

}  // namespace
}  // namespace corvimbel
