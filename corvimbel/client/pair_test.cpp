/*
 * Tests QR pairing from the first code to the login as a new device, with a fake phone that scans
 * the codes and a fake server that keeps the accounts. The QR channel has to be opened before
 * connecting; a test then reads codes from it, lets the phone scan one and checks the phone's
 * result, the client's events and the stored device. Code lifetimes run on a fake clock that the
 * tests advance by hand, while waits for other threads use short spans of real time. Failure tests
 * check above all what state is left behind.
 */
#include <regex>

#include "base/encoding.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/fakewa/notifications.h"
#include "testing/fakewa/phone.h"
#include "testing/testenv/wait.h"

namespace corvimbel {
namespace {

using namespace logintest;

// Starts no client on its own: each test chooses between StartPairing and its own sequence of
// server, database and client.
class PairTest : public LoginTest {
 protected:
  // The channel that Next reads from. A test that pairs twice puts the second channel here.
  std::shared_ptr<base::Chan<QRChannelItem>> qr;

  // An unpaired client with a QR channel, connected with its registration payload.
  void StartPairing() {
    StartServer();
    Unpaired();
    MakeClient();
    // Comes before the connection, since the channel is fed by the client's events and the server
    // offers its refs soon after connecting. It is refused if the device already has an ID.
    auto ch = client->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(ch) << ch.error().What();
    qr = *ch;
    ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
  }

  // Waits in real time, not on the fake clock. An empty result means that no item came, so a short
  // limit serves to check for silence.
  std::optional<QRChannelItem> Next(std::chrono::nanoseconds limit = testenv::kWait) { return qr->RecvFor(limit); }
  // The next code, and the emitter waiting out its lifetime.
  std::optional<QRChannelItem> NextCode() {
    auto it = Next();
    if (!it || it->Event != QRChannelEventCode) return it;
    // The timer has to be registered before the test advances the clock. Otherwise the emitter
    // would start it from the later time, and the next code would not come when expected.
    EXPECT_TRUE(clock->WaitPendingAt(clock->Now() + it->Timeout));
    return it;
  }
};

// Follows one pairing all the way: codes, scan, stored device, second login and pre-key uploads.
// The parts build on each other, so their order cannot be changed.
TEST_F(PairTest, QRPairingEndToEnd) {
  StartPairing();
  auto s0 = server->WaitSession(0);
  ASSERT_TRUE(s0);
  // The pair-device query is acknowledged with a bare result to its sender.
  ASSERT_TRUE(s0->WaitFor([](const Node& n) { return n.Tag == "iq" && IDOf(n) == "pair-1"; }));
  auto ack = *s0->WaitFor([](const Node& n) { return n.Tag == "iq" && IDOf(n) == "pair-1"; });
  EXPECT_EQ(ack.AttrGetter().OptionalString("type"), "result");
  EXPECT_TRUE(ack.Content.IsAbsent());

  auto first = NextCode();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Event, QRChannelEventCode);
  EXPECT_EQ(first->Timeout, 60s);
  EXPECT_TRUE(first->Code.starts_with("https://wa.test.invalid/settings/linked_devices#ref-one,"));
  // The last field is the client type; setting QRClientType changes it, as a later test shows.
  EXPECT_TRUE(first->Code.ends_with(",9"));
  auto fields = fakewa::ParseQR(first->Code);
  ASSERT_TRUE(fields) << fields.error().What();
  // The code carries the secret itself, which is why a rotation makes a code already on show
  // useless.
  EXPECT_EQ(fields->AdvSecret, device->AdvSecretKey());

  fakewa::Phone phone(*accounts);
  phone.BusinessName = "Tally Traders";
  // Asked for before the scan, to have the addresses the phone will assign ready for comparison.
  auto jid = phone.NextDeviceJID();
  auto lid = phone.NextDeviceLID();
  auto scan = phone.Scan(*s0, first->Code);
  ASSERT_TRUE(scan) << scan.error().What();
  EXPECT_TRUE(scan->Confirmed) << scan->Problem << " " << scan->ErrorCode << " " << scan->ErrorText;

  auto ok = rec.Wait<events::PairSuccess>();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, jid);
  EXPECT_EQ(ok->LID, lid);
  EXPECT_EQ(ok->BusinessName, "Tally Traders");
  EXPECT_EQ(ok->Platform, "android");
  auto done = Next();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Event, QRChannelSuccess);
  // Success is the last item; after it the channel is closed without another code.
  EXPECT_FALSE(Next(100ms));
  EXPECT_TRUE(qr->Closed());

  // Saved: the row, the LID mapping and the primary's identity under the LID address.
  auto reloaded = *sqlstore::Container::NewWithDB(db, "sqlite3", nullptr)->GetFirstDevice({});
  EXPECT_EQ(reloaded->ID(), jid);
  EXPECT_EQ(reloaded->LID(), lid);
  ASSERT_TRUE(reloaded->Account());
  EXPECT_EQ(reloaded->Account()->accountsignaturekey().size(), 32u);
  EXPECT_EQ(reloaded->BusinessName(), "Tally Traders");
  EXPECT_EQ(container->LIDMap->GetPNForLID({}, lid)->User, jid.User);
  const auto& acct = phone.AccountKey().Public;
  keys::Key primary;
  std::copy(acct.begin(), acct.end(), primary.begin());
  // The user part leaves out the device number, and ":0" names the primary device instead of the
  // one just paired.
  std::string addr = lid.SignalAddressUser() + ":0";
  EXPECT_EQ(addr, "98765432100011_1:0");
  keys::Key other = primary;
  // One flipped bit makes another key. Its refusal shows that the stored identity is compared, not
  // that an unknown address is accepted on first sight.
  other[0] ^= 1;
  EXPECT_TRUE(*device->Identities()->IsTrustedIdentity({}, addr, primary));
  EXPECT_FALSE(*device->Identities()->IsTrustedIdentity({}, addr, other));

  // After 515 the client logs in as the new device and gets ready.
  auto s1 = server->WaitSession(1);
  ASSERT_TRUE(s1);
  WAWebProtobufsWa6::ClientPayload login;
  ASSERT_TRUE(login.ParseFromString(s1->ClientPayload()));
  // The first connection registered a new device; this one has to log in with the user and device
  // number from the pairing.
  EXPECT_FALSE(login.has_devicepairingdata());
  EXPECT_EQ(std::to_string(login.username()), jid.User);
  EXPECT_EQ(login.device(), jid.Device);
  ASSERT_TRUE(rec.Wait<events::Connected>());
  EXPECT_EQ(accounts->PreKeysOf(jid).size(), 812u);
  EXPECT_TRUE(accounts->SignedPreKeyOf(jid));
  EXPECT_TRUE(accounts->Refusals().empty());
  EXPECT_TRUE(s1->WaitFor([](const Node& n) {
    return IsIQ(n, "passive", "set") && !n.GetChildren().empty() && n.GetChildren()[0].Tag == "active";
  }));

  // The server's count drops to 4: fifty more.
  accounts->SetReportedCount(4);
  ASSERT_TRUE(s1->Push(Node{"notification",
                            {{"from", types::ServerJID()}, {"id", "n1"}, {"type", "encrypt"}},
                            std::vector<Node>{Node{"count", {{"value", "4"}}, {}}}}));
  // The upload runs on another thread, so this polls in real time. Two uploads are expected: the
  // one after login and the refill.
  auto until = std::chrono::steady_clock::now() + testenv::kWait;
  while (accounts->Uploads() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  // 812 + 50 = 862: the refill adds to the keys uploaded earlier and replaces none.
  EXPECT_EQ(accounts->PreKeysOf(jid).size(), 862u);
}

// The six lifetimes add up to 60 + 5 * 20 = 160 seconds, after which the channel reports a timeout
// and the client disconnects.
TEST_F(PairTest, SixCodesLastSixtyThenTwentySecondsThenTimeOut) {
  StartPairing();
  std::vector<base::Duration> lifetimes;
  for (int i = 0; i < 6; i++) {
    auto it = NextCode();
    ASSERT_TRUE(it);
    ASSERT_EQ(it->Event, QRChannelEventCode);
    lifetimes.push_back(it->Timeout);
    // Nothing new before the lifetime ends.
    clock->Advance(it->Timeout - 1s);
    EXPECT_FALSE(Next(30ms));
    clock->Advance(1s);
  }
  EXPECT_EQ(lifetimes, (std::vector<base::Duration>{60s, 20s, 20s, 20s, 20s, 20s}));
  auto last = Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event, QRChannelTimeout);
  EXPECT_FALSE(Next(100ms));
  EXPECT_TRUE(qr->Closed());
  // The disconnect may come after the timeout item, so its effect is polled for instead of being
  // checked at once.
  for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
       client->IsConnected() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(PairTest, RotationRenewsTheShownCodeAndTheLaterOnes) {
  StartPairing();
  auto first = NextCode();
  ASSERT_TRUE(first);
  // Moves on to the second code, so that the renewal happens under the 20-second lifetime and not
  // the first code's 60.
  clock->Advance(60s);
  auto second = NextCode();
  ASSERT_TRUE(second);
  std::string old_secret = base::Base64Encode(device->AdvSecretKey());
  ASSERT_TRUE(
      server->WaitSession(0)->Push(Node{"notification",
                                        {{"from", types::ServerJID()}, {"id", "r1"}, {"type", "companion_reg_refresh"}},
                                        std::vector<Node>{Node{"pair-device-rotate-qr", {}, {}}}}));
  // The clock has not moved since the second code, so this item is due to the rotation alone.
  auto renewed = NextCode();
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->Event, QRChannelEventCode);
  std::string new_secret = base::Base64Encode(device->AdvSecretKey());
  ASSERT_NE(old_secret, new_secret);
  // The renewed code gets a full lifetime again, and NextCode has checked that the emitter's timer
  // was restarted to match.
  EXPECT_EQ(renewed->Timeout, 20s);
  // True as soon as "ref-two" appears after either a comma or "#": the ref stays the same and the
  // secret beside it changes.
  EXPECT_NE(
      renewed->Code.find(",ref-two,") == std::string::npos && renewed->Code.find("#ref-two,") == std::string::npos,
      true);
  EXPECT_NE(renewed->Code.find(new_secret), std::string::npos);
  clock->Advance(20s);
  auto third = NextCode();
  ASSERT_TRUE(third);
  // Renewing used up no ref, so the next code takes the third.
  EXPECT_NE(third->Code.find("#ref-three,"), std::string::npos);
  EXPECT_NE(third->Code.find(new_secret), std::string::npos);
  // The phone can scan a renewed code.
  fakewa::Phone phone(*accounts);
  // The phone works with the secret from the code, so a confirmation shows that the client checks
  // against the new one as well.
  auto scan = phone.Scan(*server->WaitSession(0), third->Code);
  ASSERT_TRUE(scan) << scan.error().What();
  EXPECT_TRUE(scan->Confirmed);
}

TEST_F(PairTest, PairErrorsAnswerTheServerAndCloseTheChannel) {
  // code and text are what the phone gets back in the refusal; error is a part of the message in
  // the client's own event.
  struct Row {
    const char* name;
    fakewa::PhoneFaults faults;
    int code;
    std::string text;
    std::string error;
  };
  // Resembles the usual phone-number address but for the server, so the server part alone has to
  // cause the refusal.
  types::JID lid_server_jid = *types::ParseJID("15550001234:3@lid");
  // Each row spoils one thing. Failed proofs of identity are answered with 401, while data that
  // cannot be parsed or used is answered with 500.
  std::vector<Row> rows = {
      {"bad hmac", {.BadHMAC = true}, 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
      {"short hmac", {.HMACLength = 31}, 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
      {"bad account signature",
       {.BadAccountSignature = true},
       401,
       "signature-mismatch",
       "invalid device signature in pair success message"},
      {"33-byte account key",
       {.AccountKeyLength = 33},
       401,
       "signature-mismatch",
       "invalid device signature in pair success message"},
      {"garbage container",
       {.Garbage = true},
       500,
       "internal-error",
       "failed to parse device identity container in pair success message"},
      {"empty device address", {.DeviceJID = types::JID{}}, 500, "internal-error", "no usable device address"},
      {"device address on the LID server",
       {.DeviceJID = lid_server_jid},
       500,
       "internal-error",
       "no usable device address"},
      {"LID on the phone-number server",
       {.DeviceLID = *types::ParseJID("15550001234:3@s.whatsapp.net")},
       500,
       "internal-error",
       "no usable device address"},
  };
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    StartServer();
    // A new file for each row, "pairerr0.db" to "pairerr7.db", so that a device stored by mistake
    // in one row cannot affect the next.
    OpenDB("pairerr" + std::to_string(n++) + ".db");
    MakeClient();
    qr = *client->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
    // Next is enough here, as this test does not advance the clock and need not wait for the
    // timer.
    auto code = Next();
    ASSERT_TRUE(code);
    fakewa::Phone phone(*accounts);
    auto scan = phone.Scan(*server->WaitSession(0), code->Code, row.faults);
    // The exchange itself has to work; the refusal is found inside the result.
    ASSERT_TRUE(scan) << scan.error().What();
    EXPECT_FALSE(scan->Confirmed);
    EXPECT_EQ(scan->ErrorCode, row.code);
    EXPECT_EQ(scan->ErrorText, row.text);
    auto pe = rec.Wait<events::PairError>();
    ASSERT_TRUE(pe);
    // Searches for a part of the text, because the message may have more around it.
    EXPECT_NE(pe->Error.What().find(row.error), std::string::npos) << pe->Error.What();
    auto item = Next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Event, QRChannelEventError);
    // Nothing was stored and the device is still unpaired.
    EXPECT_FALSE(device->ID());
    EXPECT_TRUE(container->GetAllDevices({})->empty());
    // The server's side is checked too: a refused pairing must not register a device there.
    EXPECT_TRUE(accounts->Devices().empty());
  }
}

TEST_F(PairTest, HostedAccountIsCheckedWithTheHostedPrefix) {
  StartPairing();
  auto code = Next();
  ASSERT_TRUE(code);
  fakewa::Phone phone(*accounts);
  // Passed in the same struct as the faults, but this is a valid kind of account, so the scan has
  // to be confirmed.
  auto scan = phone.Scan(*server->WaitSession(0), code->Code, {.HostedAccount = true});
  ASSERT_TRUE(scan) << scan.error().What();
  EXPECT_TRUE(scan->Confirmed) << scan->Problem << scan->ErrorText;
}

// The trigger aborts each insert of a device row until it is dropped further down, so the save
// fails after the phone's data has been accepted. The same client object then has to pair
// successfully.
TEST_F(PairTest, FailedSaveRestoresTheUnpairedStateSoAnotherPairingWorks) {
  StartPairing();
  auto code = Next();
  ASSERT_TRUE(code);
  // The database refuses the device row once.
  ASSERT_TRUE(db->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON corvimbel_device BEGIN SELECT RAISE(ABORT, 'disk full'); END", {}));
  fakewa::Phone phone(*accounts);
  auto scan = phone.Scan(*server->WaitSession(0), code->Code);
  ASSERT_TRUE(scan) << scan.error().What();
  EXPECT_EQ(scan->ErrorCode, 500);
  auto pe = rec.Wait<events::PairError>();
  ASSERT_TRUE(pe);
  EXPECT_NE(pe->Error.What().find("failed to save device store"), std::string::npos);
  // What the pairing had filled in is gone again. An ID left in place would make the second
  // GetQRChannel fail.
  EXPECT_FALSE(device->ID());
  EXPECT_TRUE(device->LID().IsZero());
  EXPECT_FALSE(device->Account());
  EXPECT_FALSE(device->Initialized());
  EXPECT_EQ(device->PreKeys(), nullptr);
  // A failed save must not mark the device as deleted, since it is used again below; the next test
  // expects the opposite.
  EXPECT_FALSE(device->Deleted());
  // Without a restart: a new channel, a new connection, a successful pairing.
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse", {}));
  auto again = client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(again) << again.error().What();
  qr = *again;
  ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
  auto code2 = Next();
  ASSERT_TRUE(code2);
  // The retry has a connection of its own, so the phone has to answer on session 1 and not on the
  // old one.
  auto s = server->WaitSession(1);
  ASSERT_TRUE(s);
  auto scan2 = phone.Scan(*s, code2->Code);
  ASSERT_TRUE(scan2) << scan2.error().What();
  EXPECT_TRUE(scan2->Confirmed) << scan2->Problem << scan2->ErrorText;
  EXPECT_TRUE(rec.Wait<events::PairSuccess>());
  EXPECT_TRUE(rec.Wait<events::Connected>());
}

// Here the device is already saved when the answer to the server fails. The server never confirmed
// it, so the row has to be removed again and the device marked as deleted.
TEST_F(PairTest, FailedConfirmationSendDeletesTheDevice) {
  StartPairing();
  auto code = Next();
  ASSERT_TRUE(code);
  // The client's answer cannot go out once the connection is gone: the phone's message
  // arrives, and the socket closes before the answer is written.
  ClientSeam::Options(*client).EnableAutoReconnect = false;
  // Runs during the pairing, before the answer is written. It waits until the client has noticed
  // the drop, since otherwise the write might still succeed; returning true lets the pairing go on
  // to the point of failure.
  ClientSeam::Options(*client).PrePairCallback = [&](const types::JID&, const std::string&, const std::string&) {
    server->WaitSession(0)->Drop();
    for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
         client->IsConnected() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    return true;
  };
  fakewa::Phone phone(*accounts);
  auto scan = phone.Scan(*server->WaitSession(0), code->Code, {}, 300ms);
  // The short limit may run out without a result, or a result may come without confirmation; both
  // count as not confirmed.
  EXPECT_FALSE(scan && scan->Confirmed);
  auto pe = rec.Wait<events::PairError>();
  ASSERT_TRUE(pe);
  EXPECT_NE(pe->Error.What().find("failed to send pairing confirmation"), std::string::npos) << pe->Error.What();
  EXPECT_TRUE(device->Deleted());
  EXPECT_TRUE(container->GetAllDevices({})->empty());
}

// The client is never connected and gets the query directly, so the acknowledgement cannot be
// sent. The codes have to be dispatched all the same.
TEST_F(PairTest, PairDeviceSkipsBadChildrenAndIgnoresOtherSenders) {
  StartServer();
  Unpaired();
  MakeClient();
  // Four children: a ref at 0, an unknown tag at 1, a ref with text instead of bytes at 2 and a
  // ref at 3. The first and last become codes; the other two are logged with their index.
  Node pd{"iq",
          {{"from", types::ServerJID()}, {"id", "p9"}, {"type", "set"}},
          std::vector<Node>{Node{"pair-device",
                                 {},
                                 std::vector<Node>{Node{"ref", {}, binary::Bytes{'a'}}, Node{"oops", {}, {}},
                                                   Node{"ref", {}, "text"}, Node{"ref", {}, binary::Bytes{'b'}}}}}};
  LoginTestPeer::HandleIQ(*client, pd);
  auto qrs = rec.Wait<events::QR>();
  ASSERT_TRUE(qrs);
  ASSERT_EQ(qrs->Codes.size(), 2u);
  EXPECT_NE(qrs->Codes[0].find("#a,"), std::string::npos);
  EXPECT_NE(qrs->Codes[1].find("#b,"), std::string::npos);
  EXPECT_EQ(LogCount("pair-device node contains unexpected child tag oops at index 1"), 1u);
  EXPECT_EQ(LogCount("pair-device node contains unexpected child content type string at index 2"), 1u);
  EXPECT_EQ(LogCount("Failed to send acknowledgement for pair-device request"), 1u);
  // Another sender, or two children: nothing at all.
  Node other = pd;
  other.Attrs["from"] = *types::ParseJID("123@s.whatsapp.net");
  LoginTestPeer::HandleIQ(*client, other);
  Node two = pd;
  two.Content.AsNodes()->push_back(Node{"pair-device", {}, {}});
  LoginTestPeer::HandleIQ(*client, two);
  // Still the one event from the first query, so neither variant added any.
  EXPECT_EQ(rec.Count(events::Kind::QR), 1u);
  ClientSeam::Options(*client).QRClientType = "1";
  // The option was changed after the client was built, so it is read each time the code text is
  // put together.
  EXPECT_TRUE(LoginTestPeer::QRData(*client, "r").ends_with(",1"));
}

TEST_F(PairTest, ChannelRefusalsAndFinalStatuses) {
  StartServer();
  Linked();
  MakeClient();
  auto ch = client->GetQRChannel(base::Context::Background());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().What(), "GetQRChannel can only be called when there's no user ID in the client's Store");
  // The first client goes before the database and device it works on are replaced.
  client.reset();
  OpenDB("fresh.db");
  MakeClient();
  qr = *client->GetQRChannel(base::Context::Background());
  // A login without a preceding pairing makes no sense to the channel, which reports it as its
  // final item.
  ClientSeam::Dispatch(*client, events::Connected{});
  auto it = Next();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Event, QRChannelErrUnexpectedEvent);
  // The closed channel unregisters its handler in a task of its own: an event that
  // comes before that is dropped with a debug line, one after it never reaches the
  // channel. Either way nothing more comes out of it.
  ClientSeam::Dispatch(*client, events::PairSuccess{});
  EXPECT_FALSE(Next(50ms));
}

// An event without codes leaves nothing to show, so the timeout has to come although the clock is
// never advanced.
TEST_F(PairTest, EmptyQREventTimesOutAtOnce) {
  StartPairing();
  ASSERT_TRUE(Next());  // the server's own six codes
  ClientSeam::Dispatch(*client, events::QR{});
  // The channel closes with a timeout; the other emitter stops without sending more.
  std::optional<QRChannelItem> it;
  // Codes from the server's own event may still be queued or sent in between, so they are skipped.
  // The loop ends at the first other item, or with an empty one if none arrives.
  while ((it = Next()) && it->Event == QRChannelEventCode) {
  }
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Event, QRChannelTimeout);
  EXPECT_FALSE(Next(50ms));
}

}  // namespace
}  // namespace corvimbel
