/*
 * Runs a real client against a fake server and checks what each login answer, stream error or
 * notice leads to: the events the application hears, a reconnection or none, and what stays in the
 * store. The tests first start the server, then link a device in a database, then connect;
 * verdicts and client switches must be in place before the connect they are meant for. Client,
 * device, server, event recorder and log sink belong to the shared fixture. As the client works on
 * its own threads, the tests wait for an event, a log line or a received node before they judge.
 */
#include <cstdlib>
#include <ctime>

#include "corvimbel/client/privacytoken.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/testenv/wait.h"

namespace corvimbel {
namespace {

using namespace logintest;

// One server verdict and all that must follow from it. Reconnecting and deleting are separate
// answers: a 402 brings neither, a 503 a reconnection, a 401 refusal a deletion.
struct VerdictRow {
  const char* name;
  Node node;
  bool after_login;                   // a stream error of a logged-in connection, else the login's answer
  std::optional<events::Kind> event;  // what the application hears
  // The test waits for this line when there is no event, so such a row must set it; with an event
  // it isn't read and stays null.
  const char* log;                    // for rows without an event: the handler's line
  // When true, a second session must reach the server after the close; when false, the client must
  // log the close as expected and the server must have seen one session in all.
  bool reconnect;
  // Checked on the device object and on the database, which must then hold no device.
  bool deleted;
  std::function<void(Client&)> setup = nullptr;  // client switches the row needs
};

// The reason is written last, so it replaces one that the extra attributes might bring.
Node Failure(int reason, binary::Attrs extra = {}) {
  Node n{"failure", std::move(extra), {}};
  n.Attrs["reason"] = std::to_string(reason);
  return n;
}
// Empty arguments leave their part out. The conflict can thus be given as a child or as the
// error's own type, the two forms the client has to read alike.
Node StreamError(const std::string& code, const std::string& conflict = "", const std::string& own_type = "") {
  Node n{"stream:error", {}, {}};
  if (!code.empty()) n.Attrs["code"] = code;
  if (!own_type.empty()) n.Attrs["type"] = own_type;
  if (!conflict.empty()) n.Content = std::vector<Node>{Node{"conflict", {{"type", conflict}}, {}}};
  return n;
}

// Each row goes through one full connection: refusals are planted before the connect, stream
// errors are pushed after Connected. The server's side closes once the client has shown its
// verdict, so what follows the close depends on the flags the handler set.
TEST_F(LoginTest, VerdictTableDecidesEventReconnectAndStore) {
  using K = events::Kind;
  // Builds a row's setup step. The flag is captured by value at both levels, because the inner
  // function is called long after the table was built.
  auto cat_refresh = [](bool ok) {
    return [ok](Client& c) {
      ClientSeam::Options(c).RefreshCAT = [ok](const base::Context&) -> base::Status {
        if (ok) return {};
        return base::Fail(base::Error("token service unreachable"));
      };
    };
  };
  std::vector<VerdictRow> rows = {
      {"failure 401", Failure(401), false, K::LoggedOut, nullptr, false, true},
      {"failure 403", Failure(403, {{"logout_message_header", "h"}}), false, K::LoggedOut, nullptr, false, true},
      {"failure 406", Failure(406), false, K::LoggedOut, nullptr, false, true},
      {"failure 402", Failure(402, {{"code", "101"}, {"expire", "3600"}}), false, K::TemporaryBan, nullptr, false,
       false},
      {"failure 405", Failure(405), false, K::ClientOutdated, nullptr, false, false},
      {"failure 409", Failure(409, {{"message", "bad ua"}}), false, K::ConnectFailure, nullptr, false, false},
      {"failure 500", Failure(500), false, std::nullopt, "assuming automatic reconnect will handle it", true, false},
      {"failure 503", Failure(503), false, std::nullopt, "assuming automatic reconnect will handle it", true, false},
      {"stream 515", StreamError("515"), true, std::nullopt, "Got 515 code, reconnecting...", true, false},
      {"stream 401 device_removed", StreamError("401", "device_removed"), true, K::LoggedOut, nullptr, false, true},
      {"stream conflict replaced", StreamError("", "replaced"), true, K::StreamReplaced, nullptr, false, false},
      {"stream own type replaced", StreamError("", "", "replaced"), true, K::StreamReplaced, nullptr, false, false},
      {"stream 401 without device_removed", StreamError("401"), true, K::StreamError, nullptr, true, false},
      {"stream 503", StreamError("503"), true, std::nullopt, "Got 503 stream error", true, false},
      {"stream unknown code", StreamError("999"), true, K::StreamError, nullptr, true, false},
      {"failure 413 without CAT refresh", Failure(413), false, std::nullopt,
       "Got 413/ connect failure, assuming automatic reconnect will handle it", true, false},
      {"failure 413 with a CAT refresh", Failure(413, {{"message", "expired"}}), false, std::nullopt,
       "Got 413/expired connect failure, refreshing CAT before reconnecting...", true, false, cat_refresh(true)},
      {"failure 414 with a failing CAT refresh", Failure(414), false, K::CATRefreshError, nullptr, false, false,
       cat_refresh(false)},
      {"stream 413 with a failing CAT refresh", StreamError("413"), true, K::CATRefreshError, nullptr, false, false,
       cat_refresh(false)},
      {"stream 414 without CAT refresh", StreamError("414"), true, K::StreamError, nullptr, true, false},
  };
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fakewa::WAOptions opts;
    StartServer(std::move(opts));
    // A database name per row keeps a deleted or changed device of one row out of the next.
    Linked("15550001234:4@s.whatsapp.net", "98765432100011:4@lid", "verdict" + std::to_string(n++) + ".db");
    if (!row.after_login) {
      Node verdict = row.node;
      // The connection stays open: the test closes it once the client has judged.
      accounts->SetVerdict(
          [verdict](fakewa::Session& s, const fakewa::RegisteredDevice*) -> std::optional<Node> {
            // The first session alone is refused. A client that reconnects meets no verdict the
            // second time, so the failure isn't repeated.
            if (s.Index() != 0) return std::nullopt;
            return verdict;
          },
          false);
    }
    MakeClient();
    // Has to come between making the client and connecting, since the refusal may arrive as soon
    // as the connection is up.
    if (row.setup) row.setup(*client);
    ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
    auto s0 = server->WaitSession(0);
    ASSERT_TRUE(s0);
    if (row.after_login) {
      // Pushing the error before this would let it run into the post-login work, which ends with
      // the Connected event.
      ASSERT_TRUE(rec.Wait<events::Connected>());
      ASSERT_TRUE(s0->Push(row.node));
    }
    if (row.event) {
      ASSERT_TRUE(rec.WaitCount(*row.event, 1));
    } else {
      ASSERT_TRUE(WaitLog(row.log));
    }
    (void)s0->Close(1000);
    if (row.reconnect) {
      EXPECT_TRUE(server->WaitSession(1)) << "no reconnection";
    } else {
      EXPECT_TRUE(WaitLog("OnDisconnect() called, but it was expected"));
      EXPECT_EQ(server->Sessions(), 1u);
    }
    // The event goes out before the store is deleted.
    for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
         row.deleted && !device->Deleted() && std::chrono::steady_clock::now() < until;) {
      // Polls until the deletion shows or the time is up. Rows that expect no deletion skip the
      // loop, and the check below decides in both cases.
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(device->Deleted(), row.deleted);
    auto all = container->GetAllDevices({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->empty(), row.deleted);
    // The general event must stay out of rows with a more exact one: a 402, say, may not be
    // reported as a ban and as a ConnectFailure.
    EXPECT_EQ(rec.Count(events::Kind::ConnectFailure), row.event == K::ConnectFailure ? 1u : 0u);
  }
}

// With login auto-reconnect switched off, a 515 only tells the application, which
// reconnects when it chooses: neither the handler nor the server's close of the
// stream brings a second connection, nothing else is reported, the store is kept, and
// the application's own connect logs in again.
TEST_F(LoginTest, Stream515WithLoginAutoReconnectDisabledLeavesTheReconnectToTheApplication) {
  StartServer();
  Linked();
  MakeClient();
  // Set before the login, so the switch is in force by the time the 515 arrives.
  ClientSeam::Options(*client).DisableLoginAutoReconnect = true;
  ConnectLoggedIn();
  auto s0 = server->WaitSession(0);
  ASSERT_TRUE(s0);
  ASSERT_TRUE(s0->Push(StreamError("515")));
  ASSERT_TRUE(rec.WaitCount(events::Kind::ManualLoginReconnect, 1));
  EXPECT_TRUE(WaitLog("Got 515 code, but login autoreconnect is disabled, not reconnecting"));
  // The server ends the stream after its error, as it does.
  (void)s0->Close(1000);
  EXPECT_TRUE(WaitLog("OnDisconnect() called, but it was expected"));
  // Nothing signals an absent reconnection, so the test gives it two seconds to show up.
  EXPECT_FALSE(server->WaitSession(1, 2s)) << "the client reconnected by itself";
  EXPECT_EQ(server->Sessions(), 1u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(LogCount("Got 515 code, reconnecting..."), 0u);
  using K = events::Kind;
  // Comparing the whole list, not single counts, makes any further event fail the test, such as a
  // StreamError for the 515.
  EXPECT_EQ(rec.Kinds(), (std::vector<K>{K::Connected, K::ManualLoginReconnect}));
  EXPECT_FALSE(device->Deleted());

  // The flags cleared by the 515 may hold back automatic reconnection, not a connect the
  // application asks for.
  ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
  ASSERT_TRUE(server->WaitSession(1));
  ASSERT_TRUE(rec.WaitCount(K::Connected, 2));
  EXPECT_EQ(rec.Count(K::ManualLoginReconnect), 1u);
}

// Checks the values inside the event, which the table above leaves out: the ban's code, its length
// and the node as logged.
TEST_F(LoginTest, RefusalEventsCarryTheirFields) {
  StartServer();
  Linked();
  accounts->SetVerdict(
      [](fakewa::Session&, const fakewa::RegisteredDevice*) -> std::optional<Node> {
        return Failure(402, {{"code", "101"}, {"expire", "3600"}});
      },
      false);
  MakeClient();
  ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
  auto ban = rec.Wait<events::TemporaryBan>();
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->Code, events::TempBanSentToTooManyPeople);
  // The attribute's 3600 is taken as seconds, which makes one hour.
  EXPECT_EQ(ban->Expire, std::chrono::hours(1));
  EXPECT_EQ(LogCount("Temporary ban connect failure: <failure code=\"101\" expire=\"3600\" reason=\"402\"/>"), 1u);
  EXPECT_FALSE(client->IsLoggedIn());
}

TEST_F(LoginTest, LoggedOutTellsWhetherItCameOnConnect) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  ASSERT_TRUE(server->WaitSession(0)->Push(StreamError("401", "device_removed")));
  auto lo = rec.Wait<events::LoggedOut>();
  ASSERT_TRUE(lo);
  // The device was removed on a running connection. A refused login reports the same event with
  // true.
  EXPECT_FALSE(lo->OnConnect);
  // The stream error has no refusal reason of its own, so the handler fills in this fixed one.
  EXPECT_EQ(lo->Reason, events::ConnectFailureLoggedOut);
  EXPECT_TRUE(WaitLog("Got device removed stream error, sending LoggedOut event and deleting session"));
}

TEST_F(LoginTest, IBChildrenGiveTheirEvents) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  // The children mix known and unknown tags to show that an unknown one, first or last, neither
  // raises an event nor stops those beside it.
  ASSERT_TRUE(server->WaitSession(0)->Push(
      Node{"ib",
           {},
           std::vector<Node>{
               Node{"dirty", {{"type", "account_sync"}}, {}},
               Node{"offline_preview",
                    {{"count", "9"}, {"appdata", "1"}, {"message", "5"}, {"notification", "2"}, {"receipt", "x"}},
                    {}},
               Node{"offline", {}, {}}, Node{"downgrade_webclient", {}, {}}, Node{"unknown", {}, {}}}}));
  auto preview = rec.Wait<events::OfflineSyncPreview>();
  ASSERT_TRUE(preview);
  // The other counts add up to 1 + 5 + 2 + 0 = 8, so a 9 here shows that the total is read from
  // its attribute, not summed.
  EXPECT_EQ(preview->Total, 9);
  EXPECT_EQ(preview->AppDataChanges, 1);
  EXPECT_EQ(preview->Messages, 5);
  EXPECT_EQ(preview->Notifications, 2);
  // The receipt attribute is "x", and text that isn't a number reads as 0.
  EXPECT_EQ(preview->Receipts, 0);
  auto done = rec.Wait<events::OfflineSyncCompleted>();
  ASSERT_TRUE(done);
  // The offline child has no count at all, which also gives 0 and still raises the event.
  EXPECT_EQ(done->Count, 0);
  EXPECT_TRUE(rec.Wait<events::QRScannedWithoutMultidevice>());
}

// Follows a changed LID through all the places it must reach: the device in memory, the mapping to
// the phone number and the saved row.
TEST_F(LoginTest, SuccessStoresANewLIDAndReplacesAStaleOne) {
  StartServer();
  Linked("15550001234:4@s.whatsapp.net", "11111:4@lid");
  // The server knows the account by another LID.
  auto reg = *accounts->Find(*device->ID());
  reg.LID = *types::ParseJID("98765432100011:4@lid");
  accounts->Register(reg);
  ConnectLoggedIn();
  EXPECT_TRUE(WaitLog("Stored LID doesn't match one in connect success: 11111:4@lid != 98765432100011:4@lid"));
  EXPECT_EQ(device->LID(), reg.LID);
  EXPECT_TRUE(WaitLog("Updated LID to 98765432100011:4@lid"));
  auto pn = container->LIDMap->GetPNForLID({}, reg.LID);
  ASSERT_TRUE(pn);
  EXPECT_EQ(pn->User, "15550001234");
  // Read through a second container on the same database, so it passes only if the new LID was
  // saved, not merely set on the device in memory.
  auto reloaded = *sqlstore::Container::NewWithDB(db, "sqlite3", nullptr)->GetFirstDevice({});
  EXPECT_EQ(reloaded->LID(), reg.LID);
}

TEST_F(LoginTest, LoginPrunesExpiredPrivacyTokens) {
  StartServer();
  Linked();
  base::Time now = clock->Now();
  auto old = *types::ParseJID("111@lid"), fresh = *types::ParseJID("222@lid");
  ASSERT_TRUE(device->PrivacyTokens()->PutPrivacyTokens(
      {}, {{old, "t", currentTCTokenCutoffTimestamp(now) - 1s, {}}, {fresh, "t", now, {}}}));
  ConnectLoggedIn();
  // The pruning runs in the background, so the tokens may be looked up only after its log line.
  EXPECT_TRUE(WaitLog("Removed 1 expired tctokens from DB"));
  // The star takes the result out of a query that must succeed; what is tested is whether a token
  // was found.
  EXPECT_FALSE(*device->PrivacyTokens()->GetPrivacyToken({}, old));
  EXPECT_TRUE(*device->PrivacyTokens()->GetPrivacyToken({}, fresh));
}

// The unified-session node: its id is the time (with the server's offset) three days
// on, in milliseconds, modulo a week; the post-login send is held to one per interval,
// the one after a pairing is not.
TEST_F(LoginTest, UnifiedSessionTelemetryHasItsIdAndIsRateLimited) {
  constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
  StartServer();
  Linked();
  {
    // 96h are four days: with the three added the sum is exactly one week, whose remainder is 0.
    auto epoch_clock = std::make_shared<ManualClock>(base::Time{} + 96h);
    ClientOptions o = Options();
    o.Clock = epoch_clock;
    // This client never connects, so no server time enters and the id depends on the manual clock
    // alone.
    auto offline = Client::NewClient(device, o);
    EXPECT_EQ(LoginTestPeer::UnifiedSessionID(*offline), "0");
    epoch_clock->Advance(1ms);
    EXPECT_EQ(LoginTestPeer::UnifiedSessionID(*offline), "1");
    // Before the epoch the remainder is still taken into the week, not below zero.
    epoch_clock->Advance(-192h - 1ms);
    // The clock now stands 96h before the epoch: -4 + 3 = -1 day, which taken into the week is day
    // 6, or 518400000 ms.
    EXPECT_EQ(LoginTestPeer::UnifiedSessionID(*offline), std::to_string(kWeekMs - 24LL * 3600 * 1000));
  }

  MakeClient();
  ClientSeam::Options(*client).UnifiedSessionInterval = 1h;
  const int64_t before = std::time(nullptr);
  ConnectLoggedIn();
  auto s0 = server->WaitSession(0);
  ASSERT_TRUE(s0);
  // Reads the server's whole list afresh on every call and keeps the ids in order of arrival,
  // skipping "ib" nodes with other content.
  auto ids = [&] {
    std::vector<int64_t> out;
    for (const auto& n : s0->Received()) {
      if (n.Tag != "ib" || n.GetChildren().empty() || n.GetChildren()[0].Tag != "unified_session") continue;
      out.push_back(std::stoll(n.GetChildren()[0].AttrGetter().OptionalString("id")));
    }
    return out;
  };
  // Returns what has arrived once there are n ids or the time is up. It may be fewer, so callers
  // check the size themselves.
  auto wait_ids = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
         ids().size() < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    return ids();
  };
  ASSERT_EQ(wait_ids(1).size(), 1u) << "the post-login task sends it when an interval is set";
  // The fake server's login time is the real one: the id follows it, from a time
  // between the connect and now (which a loaded machine may make far apart).
  const int64_t after = std::time(nullptr);
  const int64_t earliest = (before * 1000 + 3LL * 24 * 3600 * 1000) % kWeekMs;
  // Adding a week before the remainder keeps the difference right when the week turns between the
  // two times. The extra second covers the cut-off fractions: with 100 before and 102 after, up to
  // 3000 ms are allowed.
  EXPECT_LE((ids()[0] - earliest + kWeekMs) % kWeekMs, (after - before + 1) * 1000)
      << ids()[0] << " from " << earliest << ", " << after - before << " s later";

  LoginTestPeer::SendUnifiedSession(*client, true);  // within the interval: nothing
  clock->Advance(1h);
  LoginTestPeer::SendUnifiedSession(*client, true);   // an interval later: sent
  LoginTestPeer::SendUnifiedSession(*client, true);   // nothing again
  LoginTestPeer::SendUnifiedSession(*client, false);  // after a pairing: always
  // Three in all: the one sent after login, the one an interval later and the unlimited one. The
  // two calls inside an interval must add nothing.
  auto got = wait_ids(3);
  ASSERT_EQ(got.size(), 3u);
  // The server offset is fixed at login, so the id moves on by what the manual clock was advanced:
  // one hour, 3600000 ms, even across the turn of a week.
  EXPECT_EQ((got[1] - got[0] + kWeekMs) % kWeekMs, 3600 * 1000LL);
  // The clock stood still between the last two sends, so the id is the same.
  EXPECT_EQ(got[2], got[1]);
}

TEST_F(LoginTest, PostLoginUploadsInitialKeysThenGoesActiveAndConnects) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  // The client reports Connected after its "active" query has been dealt with, so by then the four
  // queries checked below have been sent.
  auto recv = s->Received();
  std::vector<std::string> order;
  for (const auto& n : recv) {
    if (n.Tag != "iq") continue;
    auto ag = n.AttrGetter();
    order.push_back(ag.OptionalString("xmlns") + "/" + ag.OptionalString("type"));
  }
  // count, upload, count again, then active.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"encrypt/get", "encrypt/set", "encrypt/get", "passive/set"}));
  // Neither side had keys, which makes this the first upload, with 812 keys; a later refill brings
  // 50.
  EXPECT_EQ(accounts->PreKeysOf(*device->ID()).size(), 812u);
  EXPECT_EQ(accounts->SignedPreKeyOf(*device->ID())->ID, device->SignedPreKey.KeyID);
  EXPECT_TRUE(accounts->Refusals().empty());
  auto active = std::find_if(recv.begin(), recv.end(), [](const Node& n) { return IsIQ(n, "passive", "set"); });
  // Must stop the test here, as the next line reads through the iterator.
  ASSERT_NE(active, recv.end());
  EXPECT_EQ(active->GetChildren().at(0).Tag, "active");
  EXPECT_EQ(*device->PreKeys()->UploadedPreKeyCount({}), 812);
  EXPECT_TRUE(client->PreKeysUploaded().IsSet());
  EXPECT_TRUE(client->WaitForConnection(testenv::kWait));
  EXPECT_TRUE(WaitLog("Database has 0 prekeys, server says we have 0"));
}

// The refill without a new login: a count of 4 in a notification is below the minimum of five and
// starts a second upload on the running connection.
TEST_F(LoginTest, CountNotificationBelowFiveUploadsFifty) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  // The login's own upload is the starting point, so the second one counted below must come from
  // the notification.
  ASSERT_EQ(accounts->Uploads(), 1u);
  accounts->SetReportedCount(4);
  ASSERT_TRUE(server->WaitSession(0)->Push(Node{"notification",
                                                {{"from", types::ServerJID()}, {"id", "c1"}, {"type", "encrypt"}},
                                                std::vector<Node>{Node{"count", {{"value", "4"}}, {}}}}));
  auto until = std::chrono::steady_clock::now() + testenv::kWait;
  while (accounts->Uploads() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(accounts->Uploads(), 2u);
  // A refill adds 50 keys to the first 812, which makes 862 and shows that the earlier ones stay.
  EXPECT_EQ(accounts->PreKeysOf(*device->ID()).size(), 812u + 50u);
  // The notification is acknowledged too.
  EXPECT_TRUE(server->WaitSession(0)->WaitFor([](const Node& n) { return n.Tag == "ack" && IDOf(n) == "c1"; }));
}

// Cancelling takes both conditions, so each is broken in turn: 50 keys soon after an upload
// cancels, 49 keys uploads, and 50 keys after eleven minutes uploads again.
TEST_F(LoginTest, UploadWithinTenMinutesIsCancelledOnlyWhenTheServerHasFifty) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  ASSERT_EQ(accounts->Uploads(), 1u);
  accounts->SetReportedCount(50);
  LoginTestPeer::Upload(*client, false);
  EXPECT_EQ(accounts->Uploads(), 1u);
  EXPECT_EQ(LogCount("Canceling prekey upload request due to likely race condition"), 1u);
  accounts->SetReportedCount(49);
  LoginTestPeer::Upload(*client, false);
  EXPECT_EQ(accounts->Uploads(), 2u);
  // The manual clock moves past the ten minutes, so the same count of 50 no longer holds the
  // upload back.
  clock->Advance(11min);
  accounts->SetReportedCount(50);
  LoginTestPeer::Upload(*client, false);
  EXPECT_EQ(accounts->Uploads(), 3u);
}

TEST_F(LoginTest, FailedUploadMarksNothingAndOffersTheSameKeysAgain) {
  StartServer();
  Linked();
  // Set before the connect, as the post-login task uploads at once. The login still completes,
  // because a failed upload doesn't end that task.
  server->OnIQ("encrypt", "set", [](fakewa::Session&, const Node& iq) {
    return std::optional<Node>(fakewa::ErrorFor(iq, 500, "internal-server-error"));
  });
  ConnectLoggedIn();
  EXPECT_EQ(*device->PreKeys()->UploadedPreKeyCount({}), 0);
  EXPECT_TRUE(WaitLog("Failed to send request to upload prekeys"));
  auto first = *device->PreKeys()->GetOrGenPreKeys({}, 812);
  auto again = *device->PreKeys()->GetOrGenPreKeys({}, 812);
  // Keys not marked as uploaded are handed out again. Were they marked or made anew, the second
  // call would start with another id.
  EXPECT_EQ(first.front().KeyID, again.front().KeyID);
}

TEST_F(LoginTest, StoredDeviceWithEmptyAddressFailsToConnectInsteadOfAborting) {
  StartServer();
  OpenDB();
  // Puts an empty address on a linked device, a state the connect must report as an error of its
  // own kind.
  device->SetID(types::JID{});
  MakeClient();
  auto st = client->ConnectContext(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEmptyDeviceAddress));
}

// A log-out while the post-login task waits on the server: the log-out ends that task
// and waits for it before the device is deleted, so nothing is written for a device that
// is gone and nothing is logged as a fault. Each hold point twice, linking again between.
TEST_F(LoginTest, LogoutDuringPostLoginPreKeyWorkEndsAndJoinsItBeforeDeleting) {
  // Each row stops the task at another query: with "get" held it waits for the server's count,
  // with "set" held the count is answered and the upload waits.
  struct Row {
    const char* name;
    const char* held_type;  // the "encrypt" query the server leaves unanswered
  };
  for (const Row& row : {Row{"prekey upload held", "set"}, Row{"prekey count held", "get"}}) {
    SCOPED_TRACE(row.name);
    Reset();
    StartServer();
    server->DropIQ("encrypt", row.held_type);
    // The round is also the session's index, since both rounds use one server and each makes one
    // connection.
    for (size_t round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      // The old client has to be gone before a new device is linked, as it still refers to the one
      // deleted in the round before.
      client.reset();
      Linked();
      MakeClient();
      ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
      std::string held = row.held_type;
      // Once the server has the held query the task is surely waiting for its answer, so the
      // log-out meets it there and not before or after.
      ASSERT_TRUE(server->WaitSession(round)->WaitFor([&](const Node& n) { return IsIQ(n, "encrypt", held); }));
      auto st = client->Logout(base::Context::Background());
      ASSERT_TRUE(st) << st.error().What();
      // Joined: the task's last line is written before the log-out returns.
      EXPECT_EQ(LogCount("Post-login work stopped"), round + 1);
      EXPECT_TRUE(device->Deleted());
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM corvimbel_pre_keys", {})->value().Int(0), 0);
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM corvimbel_device", {})->value().Int(0), 0);
      // The stopped task returns before it announces the connection, so the application never
      // hears of one.
      EXPECT_EQ(rec.Count(events::Kind::Connected), 0u);
    }
    client.reset();
    // A cancelled query counts as a normal end, so not even a warning may be left. The client is
    // destroyed first, so that it can add no more records.
    for (const auto& r : sink->Records()) EXPECT_LT(r.level, base::Level::Warn) << r.message;
  }
}

// The server may remove the device while the post-login task is between its steps (the
// stream error deletes it on another task): the upload then finds the device gone and
// ends without a fault.
TEST_F(LoginTest, UploadThatFindsItsDeviceRemovedEndsQuietly) {
  StartServer();
  // Two latches fix the order: the first tells that the count query has arrived, the second holds
  // back its answer until the device is deleted.
  Latch counted, release;
  server->OnIQ("encrypt", "get", [&](fakewa::Session&, const Node& iq) {
    counted.Open();
    release.Wait();
    // A count of 0 is below the minimum, so the task goes on to the upload, the step that has to
    // notice the missing device.
    return std::optional<Node>(fakewa::ResultFor(iq, {Node{"count", {{"value", "0"}}, {}}}));
  });
  Linked();
  MakeClient();
  ASSERT_TRUE(client->ConnectContext(base::Context::Background()));
  ASSERT_TRUE(counted.Wait());
  // Deletes the device directly, without a log-out: nothing cancels the task, so the stop must
  // come from the upload itself.
  ASSERT_TRUE(device->Delete({}));
  release.Open();
  EXPECT_TRUE(WaitLog("Stopped prekey upload as the device was removed"));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM corvimbel_pre_keys", {})->value().Int(0), 0);
  // The upload has to stop before it announces itself, not after a failed attempt.
  EXPECT_EQ(LogCount("Uploading"), 0u);
  client.reset();
  for (const auto& r : sink->Records()) EXPECT_LT(r.level, base::Level::Error) << r.message;
}

}  // namespace
}  // namespace corvimbel
