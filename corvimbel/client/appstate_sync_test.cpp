// App-state sync against the fake server: full and incremental fetches, the paging
// loop, the server's back-off, missing keys, recovery, server-sync notifications, and
// what each mutation writes and reports.
#include <future>

#include "testing/clienttest/account_fixture.h"
#include "testing/clienttest/client_seam.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace {

using namespace accounttest;
namespace sa = WAWebProtobufSyncAction;
using events::Kind;

// Drives a real client against a fake server and compares three views after a step: the requests
// the server saw, the version and rows in the store, and the events recorded. A tb::Collection
// produces the snapshots and patches, moving its own version on with each patch, so the order in
// which a test builds them matters. Faults are queued on the server for coming requests, and time
// moves only when a test advances the clock. Most tests begin by connecting, and those about
// incremental fetches first bring the collection to version 1.
const std::string kChatA = "111@s.whatsapp.net";
const std::string kChatB = "222@s.whatsapp.net";

class AppStateSyncTest : public AccountFixture {
 protected:
  // The test's own copy of the collection. Each Patch call builds on the one before and raises
  // Version by one, whether or not the result is handed to the server.
  tb::Collection regular{"regular", kKeyID, kKeyData};
  // Declared in the fixture and not in the test body, so the host is still there when TearDown
  // ends a client that may be using it.
  std::unique_ptr<fakewa::MediaHost> media;  // outlives the client, which TearDown ends

  // The server's collection at version 1 and the client synchronised to it.
  void SyncedToVersion1() {
    // The snapshot pins chat B only, so tests that later look at chat A start from a chat without
    // settings.
    appstate->SetSnapshot("regular", regular.Snapshot(1, {tb::Pin(kChatB, true)}));
    ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
    ASSERT_EQ(Stored("regular").Version, 1u);
    // Throws away the completion event of this first sync, so that the tests see just the events
    // of their own steps.
    rec.Take();
  }
  store::LocalChatSettings Chat(const std::string& jid) {
    return *linked.device->ChatSettings()->GetChatSettings(ctx, *types::ParseJID(jid));
  }
  types::ContactInfo ContactOf(const std::string& jid) {
    return *linked.device->Contacts()->GetContact(ctx, *types::ParseJID(jid));
  }
};

// Traces the paging: a snapshot at version 2 and five patches make versions 3 to 7. At two patches
// a page the first answer ends at 4, the second at 6 and the third at 7.
TEST_F(AppStateSyncTest, FullSyncThenIncrementalFetchesFollowTheAnnouncedPatches) {
  Connect();
  appstate->SetPageSize(2);
  appstate->SetSnapshot("regular", regular.Snapshot(2, {tb::Pin(kChatA, true), tb::Archive(kChatB, true)}));
  // Mute and unmute alternate, starting and ending with mute, so the final muted state shows that
  // the last patch was applied last.
  for (int i = 0; i < 5; i++) appstate->AddPatch("regular", regular.Patch({tb::Mute(kChatA, i % 2 == 0, -1)}));

  // Never synchronised: a full sync even though an incremental one was asked for.
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  auto reqs = appstate->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].Snapshot);
  // A snapshot request carries no version at all, as opposed to version 0.
  EXPECT_FALSE(reqs[0].Version.has_value());
  EXPECT_FALSE(reqs[1].Snapshot);
  EXPECT_EQ(reqs[1].Version, 4u);
  EXPECT_EQ(reqs[2].Version, 6u);
  EXPECT_EQ(Stored("regular").Version, 7u);
  // The store has every change; only the completion is reported for a full sync.
  EXPECT_TRUE(Chat(kChatA).Pinned);
  EXPECT_TRUE(Chat(kChatB).Archived);
  EXPECT_EQ(Chat(kChatA).MutedUntil, store::MutedForever());
  auto evts = rec.Take();
  // Seven versions of changes were written, yet one event comes out, since the option for events
  // on a full sync is off by default here.
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::AppStateSyncComplete});
  EXPECT_EQ(evts[0].As<events::AppStateSyncComplete>()->Version, 7u);
  EXPECT_FALSE(evts[0].As<events::AppStateSyncComplete>()->Recovery);
  EXPECT_EQ(LogCount("Full sync of app state regular completed. Current version: 7"), 1u);

  // Incremental: from the stored version, each SET reported raw and then typed.
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatB, true)}));
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  reqs = appstate->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The new request starts from the version read back from the store, which the first fetch left
  // at 7.
  EXPECT_EQ(reqs[3].Version, 7u);
  // An incremental fetch reports each change, here the one pin: first the general event, then the
  // typed one.
  EXPECT_EQ(Kinds(rec.Take()), (std::vector<Kind>{Kind::AppState, Kind::Pin}));
  EXPECT_EQ(LogCount("Synced app state regular from version 7 to 8"), 1u);

  // Only-if-not-synced on a synchronised collection asks nothing.
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, true));
  // The count stays at 4, so the answer came from the stored version without a request.
  EXPECT_EQ(appstate->Requests().size(), 4u);
  EXPECT_TRUE(rec.Take().empty());
}

// Follows one back-off of 30 seconds through the stages of being set, holding, and lapsing, and
// then a 429 that names no wait.
TEST_F(AppStateSyncTest, TheServersBackOffHoldsFetchesUntilItLapses) {
  Connect();
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::RateLimit, 30);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  // The first failure is the server's own answer passed on. The rate-limit error appears only on
  // the next call, which the client refuses by itself.
  EXPECT_EQ(st.error().What(),
            "failed to fetch app state regular patches: info query returned status 429: rate-overlimit");
  // A failed full sync is reported.
  auto evts = rec.Take();
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::AppStateSyncError});
  EXPECT_TRUE(evts[0].As<events::AppStateSyncError>()->FullSync);

  st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAppStateRateLimited));
  // The message names the end of the wait, which is the clock's time at the failure plus 30
  // seconds. The clock has not moved since, so the text can be compared in full.
  EXPECT_EQ(st.error().What(), "app state fetch is rate limited by the server: not fetching regular until " +
                                   base::FormatRFC3339(clock->Now() + 30s));
  // The one request is the one that failed; the second fetch never reached the server.
  EXPECT_EQ(appstate->Requests().size(), 1u);
  // A fetch held back locally returns before any error event is prepared, even though it would
  // have been a full sync.
  EXPECT_TRUE(rec.Take().empty());

  // At 29 seconds the fetch is still refused. Two more seconds make 31, which is past the end.
  clock->Advance(29s);
  EXPECT_FALSE(client->FetchAppState(ctx, "regular", false, false));
  clock->Advance(2s);
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(appstate->Requests().size(), 2u);

  // A 429 without a backoff sets none.
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::RateLimit, 0);
  // Both calls force a full sync. If the zero wait had been recorded as a back-off, the second
  // could have been refused; the count of 4 shows that both were sent.
  EXPECT_FALSE(client->FetchAppState(ctx, "regular", true, false));
  EXPECT_TRUE(client->FetchAppState(ctx, "regular", true, false));
  EXPECT_EQ(appstate->Requests().size(), 4u);
}

TEST_F(AppStateSyncTest, FaultyAnswersFailTheFetch) {
  Connect();
  SyncedToVersion1();
  // There is a real patch to fetch, so an unmoved version at the end shows that the faulty answers
  // were rejected and not that there was nothing to do.
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));

  // The collection is at version 1, so the client asks for patches; a snapshot in the answer is
  // then out of place.
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::UnaskedSnapshot);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "server unexpectedly returned snapshot for regular without asking");

  appstate->FailNext("regular", fakewa::AppStateServer::Fault::NoCollection);
  st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to fetch app state regular patches: missing <collection> element in app state patch response");
  // Incremental failures are only returned.
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(Stored("regular").Version, 1u);
}

// A server that announces more patches without handing any out, or that never stops
// announcing them, ends the loop with an error instead of holding the fetch for ever.
TEST_F(AppStateSyncTest, TheLoopEndsWhenTheVersionStopsMovingOrThePassesRunOut) {
  auto o = Options();
  // A small limit lets four patches at one per page overrun it.
  o.MaxAppStatePasses = 3;
  Connect(o);
  SyncedToVersion1();
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::StuckMore);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "server announced more patches for app state regular but version 1 did not advance");
  // One request belongs to SyncedToVersion1 and one to the stuck fetch: the loop ended after a
  // single pass without progress.
  EXPECT_EQ(appstate->Requests().size(), 2u);

  appstate->SetPageSize(1);
  // Adds versions 2 to 5. With one patch a page the three passes apply 2, 3 and 4, and the fourth
  // patch would need a pass too many.
  for (int i = 0; i < 4; i++) appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, i % 2 == 0)}));
  st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "gave up syncing app state regular after 3 passes at version 4");
  // What the passes applied stays applied and is reported.
  EXPECT_EQ(Stored("regular").Version, 4u);
  // One typed event per applied patch, even though the fetch as a whole failed.
  EXPECT_EQ(rec.Count(Kind::Pin), 3u);
  // The pass counter starts afresh with each fetch, so the remaining patch needs just one pass and
  // the version reaches 5.
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(Stored("regular").Version, 5u);
}

// A patch that fails to decode stops the fetch at the patch before it, whose changes
// are in the store, so the next fetch resumes there and nothing is skipped.
TEST_F(AppStateSyncTest, APatchThatFailsLeavesTheEarlierPatchesAppliedAndResumable) {
  Connect();
  SyncedToVersion1();
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));
  // Built once and kept, because calling Patch again would make version 4 and not a second version
  // 3.
  auto good3 = regular.Patch({tb::Archive(kChatA, true)});
  auto bad3 = good3;
  // The replacement MAC has 32 bytes, so it is rejected for not matching and the rest of the patch
  // stays as it was.
  bad3.set_patchmac(std::string(32, 'p'));
  appstate->AddPatch("regular", bad3);

  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to decode app state regular patches: failed to verify patch v3: mismatching patch MAC");
  // Version 2 came in the same answer as the broken version 3. It is kept because each patch has a
  // transaction of its own.
  EXPECT_EQ(Stored("regular").Version, 2u);
  EXPECT_TRUE(Chat(kChatA).Pinned);
  EXPECT_FALSE(Chat(kChatA).Archived);
  // The applied patch is reported, then the failure.
  auto evts = rec.Take();
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::AppState, Kind::Pin, Kind::AppStateSyncError}));
  // A decoding failure is reported even for an incremental fetch, in contrast to a failed request,
  // and the flag tells the two kinds of fetch apart.
  EXPECT_FALSE(evts[2].As<events::AppStateSyncError>()->FullSync);

  // Offers version 3 again, now with its true MAC. The request names version 2, so the patch
  // already applied is not fetched a second time.
  appstate->AddPatch("regular", good3);
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(appstate->Requests().back().Version, 2u);
  EXPECT_EQ(Stored("regular").Version, 3u);
  EXPECT_TRUE(Chat(kChatA).Archived);
}

// A part's version is stored in one transaction with the changes it stands for. While
// a change is being applied, another reader of the database (which sees all that would
// be left if the process died right there) still finds the version before that part.
TEST_F(AppStateSyncTest, APartsVersionIsStoredTogetherWithItsChanges) {
  // A second connection to the same database file sees committed data only, so it can look from
  // outside at a transaction still open in the client.
  auto other = base::sqlite::DB::Open((dir.path / "session.db").string());
  ASSERT_TRUE(other) << other.error().What();
  // A log sink used as a hook: the client logs each mutation while it is applying it, and Write
  // runs at that moment and reads the version through the other connection.
  struct Probe : base::Sink {
    std::shared_ptr<base::sqlite::DB> db;
    clienttest::Collected<int64_t> durable;
    void Write(const base::Record& r) override {
      // Lets through only lines that begin with this text, so one reading is taken per mutation.
      if (r.message.rfind("Received app state mutation", 0) != 0) return;
      auto row = db->QueryRow("SELECT version FROM corvimbel_app_state_version WHERE name='regular'");
      // Three outcomes are kept apart: the stored version, 0 when the collection has no row yet,
      // and -1 when the query itself failed.
      durable.Add(row && *row ? (*row)->Int(0) : (row ? 0 : -1));
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->db = *other;
  auto o = Options();
  // The tee feeds the fixture's usual sink as well as the probe, so the ordinary log checks keep
  // working.
  o.Log = log::FromBase(base::Logger(
      std::make_shared<base::TeeSink>(std::vector<std::shared_ptr<base::Sink>>{sink, probe}), base::Level::Debug));
  MakeClient(o);
  // The line that the probe waits for belongs to the app-state debug logs, so they are switched on
  // before anything is synchronised.
  ClientSeam::Options(*client).AppStateDebugLogs = true;
  Connect();
  SyncedToVersion1();
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));
  appstate->AddPatch("regular", regular.Patch({tb::Archive(kChatA, true)}));
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(Stored("regular").Version, 3u);
  EXPECT_TRUE(Chat(kChatA).Pinned && Chat(kChatA).Archived);
  // One reading per part: the snapshot of version 1 was applied while 0 was visible, patch 2 while
  // 1 was, and patch 3 while 2 was. A version written ahead of its changes would show up as a
  // higher number.
  EXPECT_EQ(probe->durable.Snapshot(), (std::vector<int64_t>{0, 1, 2}));
}

// Left with its own downloader, the client fetches a snapshot from the media hosts and
// decrypts it as app-state media.
TEST_F(AppStateSyncTest, SnapshotsComeFromTheMediaHosts) {
  ASSERT_NO_FATAL_FAILURE(StartMediaHost(media));
  // The server now has the snapshot fetched from the media host instead of handing it over through
  // the fixture's hook.
  appstate->ServeBlobsFrom(*media);
  // Replaces the fixture's client with one that keeps its own downloader. A new client has no
  // handlers, so the recorder is attached again before connecting.
  client = Client::NewClient(linked.device, Options());
  client->AddEventHandler([this](const Event& e) { rec.Add(e); });
  Connect();
  appstate->SetSnapshot("regular", regular.Snapshot(2, {tb::Pin(kChatA, true), tb::Archive(kChatB, true)}));
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Stored("regular").Version, 2u);
  EXPECT_TRUE(Chat(kChatA).Pinned);
  EXPECT_TRUE(Chat(kChatB).Archived);
  auto gets = media->Requests();
  // The snapshot needs exactly one download, and its single request must carry the media type for
  // app state.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Method, "GET");
  EXPECT_EQ(gets[0].Status, 200);
  EXPECT_NE(gets[0].Target.find("&mms-type=md-app-state&"), std::string::npos) << gets[0].Target;
}

// Events of passes that completed are reported even when a later pass fails.
TEST_F(AppStateSyncTest, EventsOfCompletedPassesAreDispatchedWhenALaterPassFails) {
  Connect();
  SyncedToVersion1();
  // One patch per page puts the two patches in separate passes, so the second request can fail
  // after the first was applied.
  appstate->SetPageSize(1);
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));
  appstate->AddPatch("regular", regular.Patch({tb::Archive(kChatA, true)}));
  // Queued faults are used up one per request. The empty one lets the first pass through, so the
  // error meets the second.
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::None);
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::Error500);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to fetch app state regular patches: info query returned status 500: internal-server-error");
  EXPECT_EQ(Stored("regular").Version, 2u);
  // Just the applied pin is reported. The failure is not, because the fetch was incremental.
  EXPECT_EQ(Kinds(rec.Take()), (std::vector<Kind>{Kind::AppState, Kind::Pin}));
}

// Builds a set action from its index parts and an optional function that fills in the value. With
// a null function the value holds the timestamp alone, which is enough for kinds recognised by
// their index.
tb::Action Act(std::vector<std::string> index, const std::function<void(sa::SyncActionValue&)>& fill,
               int64_t ts_ms = 1700000000000) {
  tb::Action a;
  a.index = std::move(index);
  a.value.set_timestamp(ts_ms);
  if (fill) fill(a.value);
  return a;
}

// One mutation per row through a patch of the fake server: the events it gives (the
// raw AppState first for a SET, then the typed one) and what it leaves in the stores.
TEST_F(AppStateSyncTest, EachMutationWritesItsStoreRowAndGivesItsEvent) {
  Connect();
  SyncedToVersion1();
  auto jid = [](const std::string& s) { return *types::ParseJID(s); };
  const std::string bot = "867051314767696@bot";
  // A row names the action, the exact events it must give, and a check of events and stores. The
  // check is null where the list of kinds says enough.
  struct Row {
    const char* name;
    tb::Action action;
    std::vector<Kind> kinds;
    std::function<void(const std::vector<Event>&)> check;
  };
  // The rows share one client and one store and run in this order, so some rely on earlier ones:
  // the pin, contact and salt removals act on what the rows before them stored. Moving a row can
  // break its neighbours.
  std::vector<Row> rows = {
      {"mute forever",
       tb::Mute(kChatA, true, -1, 1700000001000),
       {Kind::AppState, Kind::Mute},
       [&](const std::vector<Event>& e) {
         // The general event is at index 0, so the typed one with its parsed fields is at index 1.
         const auto* m = e[1].As<events::Mute>();
         EXPECT_EQ(m->JID, jid(kChatA));
         EXPECT_EQ(m->Timestamp, base::FromUnixMilli(1700000001000));
         // The flag is false because the change arrived in a patch on top of an existing version.
         EXPECT_FALSE(m->FromFullSync);
         EXPECT_TRUE(m->Action->muted());
         // An end time of -1 is turned into the store's value for a mute without end, while a
         // positive one is kept as milliseconds since 1970.
         EXPECT_EQ(Chat(kChatA).MutedUntil, store::MutedForever());
       }},
      {"mute until",
       tb::Mute(kChatA, true, 1800000000000),
       {Kind::AppState, Kind::Mute},
       [&](const std::vector<Event>&) { EXPECT_EQ(Chat(kChatA).MutedUntil, base::FromUnixMilli(1800000000000)); }},
      {"unmuted whatever the end",
       tb::Mute(kChatA, false, 1800000000000),
       {Kind::AppState, Kind::Mute},
       [&](const std::vector<Event>&) { EXPECT_TRUE(base::IsZero(Chat(kChatA).MutedUntil)); }},
      {"pin",
       tb::Pin(kChatA, true),
       {Kind::AppState, Kind::Pin},
       [&](const std::vector<Event>& e) {
         EXPECT_TRUE(Chat(kChatA).Pinned);
         // The general event passes on the raw index, with the action's name first and the chat
         // after it.
         EXPECT_EQ(e[0].As<events::AppState>()->Index, (std::vector<std::string>{"pin_v1", kChatA}));
       }},
      {"archive",
       tb::Archive(kChatA, true),
       {Kind::AppState, Kind::Archive},
       [&](const std::vector<Event>&) { EXPECT_TRUE(Chat(kChatA).Archived); }},
      {"contact",
       tb::Contact(kChatA, "Asha", "Asha Rao"),
       {Kind::AppState, Kind::Contact},
       [&](const std::vector<Event>& e) {
         EXPECT_EQ(e[1].As<events::Contact>()->Action->fullname(), "Asha Rao");
         EXPECT_EQ(ContactOf(kChatA).FirstName, "Asha");
         EXPECT_EQ(ContactOf(kChatA).FullName, "Asha Rao");
       }},
      {"contact removed",
       tb::Remove(tb::Contact(kChatA, "Asha", "Asha Rao")),
       {Kind::Contact},
       [&](const std::vector<Event>& e) {
         // A removal gives no general event, so the typed one comes first. Its null action is how
         // a handler tells a removed contact from a changed one.
         EXPECT_EQ(e[0].As<events::Contact>()->Action, nullptr);
         // The names are blanked in the store as well, not just reported as gone.
         EXPECT_EQ(ContactOf(kChatA).FirstName, "");
         EXPECT_EQ(ContactOf(kChatA).FullName, "");
       }},
      {"pin removed",
       tb::Remove(tb::Pin(kChatA, true)),
       {},
       [&](const std::vector<Event>&) { EXPECT_TRUE(Chat(kChatA).Pinned); }},
      {"star of own message",
       Act({"star", kChatA, "MSG1", "1", "0"}, [](auto& v) { v.mutable_staraction()->set_starred(true); }),
       {Kind::AppState, Kind::Star},
       [&](const std::vector<Event>& e) {
         const auto* st = e[1].As<events::Star>();
         EXPECT_EQ(st->ChatJID, jid(kChatA));
         // The index ends in "1" and "0": the message is the account's own, and a sender of "0"
         // becomes an empty JID instead of being parsed as an address.
         EXPECT_TRUE(st->SenderJID.IsZero());
         EXPECT_TRUE(st->IsFromMe);
         EXPECT_EQ(st->MessageID, "MSG1");
       }},
      {"star too short", Act({"star", kChatA, "MSG1", "1"}, nullptr), {Kind::AppState}, nullptr},
      {"delete for me",
       Act({"deleteMessageForMe", kChatA, "MSG2", "0", kChatB}, nullptr),
       {Kind::AppState, Kind::DeleteForMe},
       [&](const std::vector<Event>& e) {
         // The opposite case to the star above: the flag "0" marks another's message, and the last
         // part is a real sender.
         EXPECT_EQ(e[1].As<events::DeleteForMe>()->SenderJID, jid(kChatB));
         EXPECT_FALSE(e[1].As<events::DeleteForMe>()->IsFromMe);
       }},
      {"clear chat with media",
       Act({"clearChat", kChatA, "1", "1"}, nullptr),
       {Kind::AppState, Kind::ClearChat},
       [&](const std::vector<Event>& e) { EXPECT_TRUE(e[1].As<events::ClearChat>()->DeleteMedia); }},
      {"delete chat",
       Act({"deleteChat", kChatA, "1"}, nullptr),
       {Kind::AppState, Kind::DeleteChat},
       [&](const std::vector<Event>& e) { EXPECT_TRUE(e[1].As<events::DeleteChat>()->DeleteMedia); }},
      {"label chat",
       Act({"label_jid", "7", kChatB}, nullptr),
       {Kind::AppState, Kind::LabelAssociationChat},
       [&](const std::vector<Event>& e) {
         // For labels the label's id comes before the chat in the index, the reverse of the order
         // in message actions.
         EXPECT_EQ(e[1].As<events::LabelAssociationChat>()->JID, jid(kChatB));
         EXPECT_EQ(e[1].As<events::LabelAssociationChat>()->LabelID, "7");
       }},
      {"label edit without id", Act({"label_edit"}, nullptr), {Kind::AppState}, nullptr},
      {"label edit",
       Act({"label_edit", "7"}, [](auto& v) { v.mutable_labeleditaction()->set_name("Due"); }),
       {Kind::AppState, Kind::LabelEdit},
       [&](const std::vector<Event>& e) { EXPECT_EQ(e[1].As<events::LabelEdit>()->Action->name(), "Due"); }},
      {"label message",
       Act({"label_message", "7", kChatB, "MSG3", "0", "0"}, nullptr),
       {Kind::AppState, Kind::LabelAssociationMessage},
       [&](const std::vector<Event>& e) { EXPECT_EQ(e[1].As<events::LabelAssociationMessage>()->MessageID, "MSG3"); }},
      {"mark read", Act({"markChatAsRead", kChatA}, nullptr), {Kind::AppState, Kind::MarkChatAsRead}, nullptr},
      {"status mute", Act({"userStatusMute", kChatA}, nullptr), {Kind::AppState, Kind::UserStatusMute}, nullptr},
      {"push name",
       Act({"setting_pushName"}, [](auto& v) { v.mutable_pushnamesetting()->set_name("Tally Traders"); }),
       {Kind::AppState, Kind::PushNameSetting},
       [&](const std::vector<Event>&) {
         EXPECT_EQ(linked.device->PushName(), "Tally Traders");
         // Loads the device again from the database, which shows that the name was saved and not
         // merely changed on the object in memory.
         auto reloaded = *linked.container->GetFirstDevice(ctx);
         EXPECT_EQ(reloaded->PushName(), "Tally Traders");
       }},
      {"unarchive setting",
       Act({"setting_unarchiveChats"}, nullptr),
       {Kind::AppState, Kind::UnarchiveChatsSetting},
       nullptr},
      {"nct salt",
       Act({"nct_salt_sync"}, [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("salty"); }),
       {Kind::AppState},
       [&](const std::vector<Event>&) {
         // The salt is written to the store but has no typed event, so the row expects the general
         // one alone.
         EXPECT_EQ(*linked.device->NCTSalt()->GetNCTSalt(ctx), std::optional<std::string>("salty"));
       }},
      {"nct salt with a key is something else",
       Act({"nct_salt_sync", "x"}, [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("other"); }),
       {Kind::AppState},
       [&](const std::vector<Event>&) {
         // An index with a second part does not count as the salt action, so the salt of the row
         // before must still be there.
         EXPECT_EQ(*linked.device->NCTSalt()->GetNCTSalt(ctx), std::optional<std::string>("salty"));
       }},
      {"nct salt removed",
       tb::Remove(Act({"nct_salt_sync"}, [](auto& v) { v.mutable_nctsaltsyncaction()->set_salt("salty"); })),
       {},
       [&](const std::vector<Event>&) { EXPECT_FALSE(linked.device->NCTSalt()->GetNCTSalt(ctx)->has_value()); }},
      {"bot root secrets",
       Act({"wasa_root_secret", bot},
           [](auto& v) {
             auto* a = v.mutable_wasarootsecretaction();
             // The entries are id, epoch and active flag, chosen to set the rules against each
             // other: the highest epoch, 9, is inactive, and the highest active one, 5, occurs
             // twice.
             for (auto [id, epoch, active] :
                  {std::tuple{"s3", 3, true}, {"s5", 5, true}, {"s5b", 5, true}, {"s9", 9, false}}) {
               auto* e = a->add_secrets();
               e->set_id(id);
               e->set_rootsecret(std::string("secret-") + id);
               e->set_epoch(epoch);
               e->set_status(active ? sa::WASARootSecretAction::RootSecretEntry::ACTIVE
                                    : sa::WASARootSecretAction::RootSecretEntry::INACTIVE);
             }
           }),
       {Kind::AppState},
       [&](const std::vector<Event>&) {
         // Entry s9 loses for being inactive, s3 for its lower epoch, and s5b for only equalling
         // s5, which came first.
         EXPECT_EQ(*linked.device->ChatSettings()->GetWASARootSecretID(ctx, jid(bot)), "s5");
         // Being passed over as the current secret does not keep one from being stored: the
         // inactive s9 can still be looked up by its id.
         auto secret = linked.device->MsgSecrets()->GetMessageSecret(ctx, jid(bot), jid(kOwnLID).ToNonAD(), "s9");
         ASSERT_TRUE(secret && secret->Secret);
         EXPECT_EQ(*secret->Secret, "secret-s9");
       }},
      {"unknown kind", Act({"favorites", kChatA}, nullptr), {Kind::AppState}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is a patch and a fetch of its own, so the events taken afterwards belong to that
    // row alone.
    appstate->AddPatch("regular", regular.Patch({row.action}));
    auto st = client->FetchAppState(ctx, "regular", false, false);
    ASSERT_TRUE(st) << st.error().What();
    // Confirms that the patch was taken before the events are judged; a row that expects no events
    // would otherwise pass without having run.
    ASSERT_EQ(Stored("regular").Version, regular.Version);
    auto evts = rec.Take();
    // Stops the test on a mismatch, because the checks below index into the events and would read
    // past the end of a shorter list.
    ASSERT_EQ(Kinds(evts), row.kinds);
    if (row.check) row.check(evts);
  }
}

// A full sync of the contacts collection writes the contacts in one mass insert and
// the rest one by one; only the completion is reported.
TEST_F(AppStateSyncTest, AFullSyncOfContactsInsertsThemInBulk) {
  Connect();
  // The collection of contacts, with its own version and hash chain apart from the fixture's
  // regular one.
  tb::Collection contacts{"critical_unblock_low", kKeyID, kKeyData};
  std::vector<tb::Action> actions;
  actions.reserve(1002);
  // Makes a thousand different numbers, 910000 to 910999, so no two entries fall on the same row.
  for (int i = 0; i < 1000; i++)
    actions.push_back(tb::Contact(std::to_string(910000 + i) + "@s.whatsapp.net", "F", "F L"));
  // Two changes of another kind follow the contacts, to show that the bulk path does not swallow
  // them.
  actions.push_back(tb::Pin(kChatA, true));
  actions.push_back(tb::Pin(kChatB, true));
  appstate->SetSnapshot("critical_unblock_low", contacts.Snapshot(3, actions));
  ASSERT_TRUE(client->FetchAppState(ctx, "critical_unblock_low", true, false));
  EXPECT_EQ(Kinds(rec.Take()), std::vector<Kind>{Kind::AppStateSyncComplete});
  // The log line counts 1000 and not 1002: the pins were kept out of the mass insert.
  EXPECT_EQ(LogCount("Mass inserting app state snapshot with 1000 contacts into the store"), 1u);
  // The last contact made, which would be missing if an insert in batches dropped its tail.
  EXPECT_EQ(ContactOf("910999@s.whatsapp.net").FullName, "F L");
  EXPECT_TRUE(Chat(kChatA).Pinned && Chat(kChatB).Pinned);
  // Counting the rows catches contacts that were lost as well as rows made by mistake for the two
  // pins.
  EXPECT_EQ((*linked.db->QueryRow("SELECT COUNT(*) FROM corvimbel_contacts"))->Int(0), 1000);
}

// When the contacts cannot be written, the collection's version is forgotten so the
// next fetch starts over and writes them, instead of resuming past them.
TEST_F(AppStateSyncTest, AFailedContactInsertResetsTheCollection) {
  Connect();
  tb::Collection contacts{"critical_unblock_low", kKeyID, kKeyData};
  appstate->SetSnapshot("critical_unblock_low", contacts.Snapshot(3, {tb::Contact(kChatA, "Asha", "Asha Rao")}));
  // Renaming the table makes the contact insert fail while the rest of the database, the version
  // table included, goes on working.
  ASSERT_TRUE(linked.db->ExecScript("ALTER TABLE corvimbel_contacts RENAME TO contacts_away"));
  auto st = client->FetchAppState(ctx, "critical_unblock_low", false, false);
  ASSERT_FALSE(st);
  // Only the beginning is compared, since the rest is the database's own text.
  EXPECT_EQ(st.error().What().rfind("failed to update contact store with data from snapshot: ", 0), 0u)
      << st.error().What();
  EXPECT_EQ(Stored("critical_unblock_low").Version, 0u);

  ASSERT_TRUE(linked.db->ExecScript("ALTER TABLE contacts_away RENAME TO corvimbel_contacts"));
  ASSERT_TRUE(client->FetchAppState(ctx, "critical_unblock_low", false, false));
  // With the version forgotten, the retry asks for a snapshot again although the caller asked for
  // an incremental fetch.
  EXPECT_TRUE(appstate->Requests().back().Snapshot);
  EXPECT_EQ(Stored("critical_unblock_low").Version, 3u);
  EXPECT_EQ(ContactOf(kChatA).FullName, "Asha Rao");
}

// A handler of the error event may fetch app state itself: the event comes after the
// app-state lock is released.
TEST_F(AppStateSyncTest, AnErrorEventHandlerCanFetchAgain) {
  Connect();
  // Atomic because the handler need not run on the thread that reads the result at the end.
  std::atomic<bool> nested_ok{false};
  client->AddEventHandler([&](const Event& e) {
    // Fetches a different collection, so the queued fault cannot hit it. The lock is shared by all
    // collections, so this would still hang if it were held.
    if (e.Is<events::AppStateSyncError>()) nested_ok = bool(client->FetchAppState(ctx, "regular_low", false, false));
  });
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::Error500);
  // Run on a thread of its own, so a handler stuck on the lock shows as a timeout instead of
  // hanging the check.
  auto done = std::async(std::launch::async, [&] { return bool(client->FetchAppState(ctx, "regular", false, false)); });
  ASSERT_EQ(done.wait_for(testenv::kWait), std::future_status::ready)
      << "the error event's handler waited for the fetch's lock";
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(nested_ok);
}

// A key that the device lacks is asked for once per 24 hours; a request that could not
// be sent is made again at the next fetch.
TEST_F(AppStateSyncTest, MissingKeysAreRequestedFromThePhoneOncePerDay) {
  Connect();
  // The id begins with a zero byte, so its length is given explicitly; from the bare literal the
  // string would come out empty.
  const std::string missing("\x00\x02\xcd", 3);
  // The snapshot is made with a key that was never given to the device, so decoding it must stop
  // at the missing key.
  tb::Collection other{"regular", missing, std::string(32, '\x17')};
  appstate->SetSnapshot("regular", other.Snapshot(1, {tb::Pin(kChatA, true)}));
  clienttest::Collected<std::string> sent;
  std::atomic<bool> fail{true};
  // The hook is set after connecting. This works because the sync reads the client's options when
  // it uses them.
  ClientSeam::Options(*client).Hooks.SendToOwnDevices = [&](const base::Context&,
                                                            const WAWebProtobufsE2E::Message& m) -> base::Status {
    // Records the message before deciding on failure, so refused attempts are counted too.
    sent.Add(m.SerializeAsString());
    if (fail) return base::Fail("websocket not connected");
    return {};
  };
  auto fetch = [&] {
    auto st = client->FetchAppState(ctx, "regular", false, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(appstate::ErrAppStateKeyNotFound)) << st.error().What();
  };

  fetch();
  // The request is made by a background task, so the fetch may return before the message appears.
  ASSERT_TRUE(sent.WaitFor(1));
  // protocolMessage { type: APP_STATE_SYNC_KEY_REQUEST, appStateSyncKeyRequest { keyIDs { keyID } } }
  EXPECT_EQ(base::HexEncode(sent.Snapshot()[0]), "620b100742070a050a030002cd");
  ASSERT_TRUE(WaitLog("Failed to send app state key request: websocket not connected"));
  EXPECT_EQ(LogCount("Sending key request for app state keys [0002cd]"), 1u);
  // A missing key is no sync error: the key will come and the fetch is made again.
  EXPECT_TRUE(rec.Take().empty());

  fail = false;
  fetch();
  ASSERT_TRUE(sent.WaitFor(2));
  // The clock has not moved since the failed attempt, so this second request shows that a failed
  // send does not start the 24 hours.
  ASSERT_TRUE(WaitLog("Sending key request for app state keys [0002cd]", 2));

  // Counted from the second request: 23 hours is inside the limit, and two more make 25, which is
  // outside it.
  clock->Advance(23h);
  fetch();
  ASSERT_TRUE(WaitLog("were asked for less than 24 hours ago"));
  clock->Advance(2h);
  fetch();
  ASSERT_TRUE(sent.WaitFor(3));
  auto requests = sent.Snapshot();
  // One failed attempt, one that was sent and one after the day had passed; the fetch at 23 hours
  // added none.
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2], requests[0]);
}

// The phone's recovery snapshot replaces the collection when it is newer.
TEST_F(AppStateSyncTest, ARecoverySnapshotReplacesAnOlderCollection) {
  Connect();
  SyncedToVersion1();
  // These two patches are never given to the server. They only move the test's copy to version 3,
  // so what the client learns of them can come from the recovery alone.
  regular.Patch({tb::Archive(kChatA, true), tb::Contact(kChatA, "Asha", "Asha Rao")});
  regular.Patch({tb::Mute(kChatA, true, -1)});
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage resp;
  auto* result = resp.add_peerdataoperationresult();
  auto* rec_resp = result->mutable_syncdsnapshotfatalrecoveryresponse();
  // This response is compressed and says so in its flag; the later recovery tests send the same
  // data plain.
  rec_resp->set_collectionsnapshot(tb::Gzip(regular.Recovery().SerializeAsString()));
  rec_resp->set_iscompressed(true);
  std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results{
      result};

  EXPECT_TRUE(Peer().Recovery("STANZA1", results));
  auto evts = rec.Take();
  // The recovery brought three changes, but as with a full sync only the completion is reported by
  // default.
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::AppStateSyncComplete});
  EXPECT_TRUE(evts[0].As<events::AppStateSyncComplete>()->Recovery);
  EXPECT_EQ(evts[0].As<events::AppStateSyncComplete>()->Version, 3u);
  EXPECT_EQ(Stored("regular").Version, 3u);
  EXPECT_TRUE(Chat(kChatA).Archived);
  EXPECT_EQ(Chat(kChatA).MutedUntil, store::MutedForever());
  // The contact is written from this collection as well: what is stored depends on the kind of
  // change, not on the collection's name.
  EXPECT_EQ(ContactOf(kChatA).FullName, "Asha Rao");
  // The recovered state is a base the next patch builds on.
  appstate->SetSnapshot("regular", regular.Snapshot(regular.Version, {}));
  regular.Version = 3;
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));

  // The same version again is ignored and counts as handled.
  EXPECT_TRUE(Peer().Recovery("STANZA2", results));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(LogCount("Ignoring app state recovery response for STANZA2 as current version 3 is newer than or equal "
                     "to recovery version 3"),
            1u);
  // An empty list of results is logged and counts as handled, like the outdated one.
  EXPECT_TRUE(Peer().Recovery("STANZA3", {}));
  EXPECT_EQ(LogCount("No app state recovery data received for STANZA3"), 1u);
}

// A recovery waits for a fetch that is under way instead of writing the collection
// beside it.
// A recovery whose contacts cannot be written is taken back whole: the stored version
// stays where it was, so the same recovery applies when it comes again.
TEST_F(AppStateSyncTest, ARecoveryCutShortLeavesTheCollectionAsItWas) {
  Connect();
  tb::Collection contacts{"critical_unblock_low", kKeyID, kKeyData};
  // Builds a state at version 2 holding a contact and a pin, without involving the server.
  contacts.Patch({tb::Contact(kChatA, "Asha", "Asha Rao")});
  contacts.Patch({tb::Pin(kChatB, true)});
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage resp;
  auto* result = resp.add_peerdataoperationresult();
  auto* rec_resp = result->mutable_syncdsnapshotfatalrecoveryresponse();
  rec_resp->set_collectionsnapshot(contacts.Recovery().SerializeAsString());
  std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results{
      result};

  ASSERT_TRUE(linked.db->ExecScript("ALTER TABLE corvimbel_contacts RENAME TO contacts_away"));
  // True although nothing was stored, because the result speaks only of event handlers. The log
  // line and the store are what show the failure.
  EXPECT_TRUE(Peer().Recovery("STANZA1", results));
  EXPECT_EQ(LogCount("Failed to collect app state events for STANZA1: failed to update contact store"), 1u);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(Stored("critical_unblock_low").Version, 0u);
  // The pin itself could have been written, since its table was there. It is missing because it
  // was taken back with the contact.
  EXPECT_FALSE(Chat(kChatB).Pinned);

  ASSERT_TRUE(linked.db->ExecScript("ALTER TABLE contacts_away RENAME TO corvimbel_contacts"));
  EXPECT_TRUE(Peer().Recovery("STANZA2", results));
  EXPECT_EQ(Kinds(rec.Take()), std::vector<Kind>{Kind::AppStateSyncComplete});
  // The same response is accepted this time because the stored version was still 0. Had the first
  // try left version 2 behind, it would be ignored as already known.
  EXPECT_EQ(Stored("critical_unblock_low").Version, 2u);
  EXPECT_EQ(ContactOf(kChatA).FullName, "Asha Rao");
  EXPECT_TRUE(Chat(kChatB).Pinned);
}

TEST_F(AppStateSyncTest, ARecoveryWaitsForTheAppStateLock) {
  Connect();
  SyncedToVersion1();
  regular.Patch({tb::Archive(kChatA, true)});
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage resp;
  auto* result = resp.add_peerdataoperationresult();
  result->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(regular.Recovery().SerializeAsString());
  auto peer = Peer();
  // Stands in for a running fetch by holding the lock that fetches hold.
  base::MutexLock held(peer.SyncLock());
  auto done = std::async(std::launch::async, [&] { return peer.Recovery("STANZA1", {result}); });
  // Bounded look for the wrong behaviour: a recovery that does not wait finishes at once.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  // The store is untouched while the recovery waits, so it does not write first and wait
  // afterwards.
  EXPECT_EQ(Stored("regular").Version, 1u);
  // Must come before get(), which would otherwise wait for a task that is itself waiting for this
  // lock.
  held.Unlock();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(Stored("regular").Version, 2u);
}

// A server-sync notification fetches every announced collection, past one in its
// back-off, and stops at a lost connection.
TEST_F(AppStateSyncTest, ServerSyncFetchesTheAnnouncedCollections) {
  Connect();
  // Each name gets a collection of its own at version 2, so a full sync of it can succeed.
  for (const char* name : {"regular", "regular_high", "regular_low"}) {
    tb::Collection c{name, kKeyID, kKeyData};
    appstate->SetSnapshot(name, c.Snapshot(2, {tb::Pin(kChatA, true)}));
  }
  // Puts the middle collection into a back-off through a direct fetch, so that the notification
  // meets it between two that can be fetched.
  appstate->FailNext("regular_high", fakewa::AppStateServer::Fault::RateLimit, 60);
  ASSERT_FALSE(client->FetchAppState(ctx, "regular_high", false, false));
  // Drops the error event of that failed full sync before the notification's events are counted.
  rec.Take();
  auto session = server->WaitSession(0);
  ASSERT_TRUE(session);
  // The three entries cover an ordinary one, one held back, and one without a version.
  Node notification{"notification",
                    {{"id", "N1"}, {"type", "server_sync"}, {"from", types::ServerJID()}},
                    std::vector<Node>{Node{"collection", {{"name", "regular"}, {"version", "2"}}, {}},
                                      Node{"collection", {{"name", "regular_high"}, {"version", "2"}}, {}},
                                      Node{"collection", {{"name", "regular_low"}}, {}}}};
  ASSERT_TRUE(session->Push(notification));
  // The notification is handled on the client's side of the connection, so the test waits for both
  // completions before it reads the requests.
  ASSERT_TRUE(rec.WaitCount(Kind::AppStateSyncComplete, 2));
  auto reqs = appstate->Requests();
  // The direct fetch of regular_high accounts for the first. The notification added two, one each
  // for its first and last entry, and none for the one held back.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Name, "regular");
  EXPECT_EQ(reqs[2].Name, "regular_low");
  EXPECT_TRUE(
      WaitLog("Not syncing app state after notification: app state fetch is rate limited by the server: "
              "not fetching regular_high until"));
  // An entry without a version is logged as 0 and fetched all the same.
  EXPECT_EQ(LogCount("Got server sync notification that app state regular_low has updated to version 0"), 1u);
  EXPECT_TRUE(session->WaitFor([](const Node& n) { return n.Tag == "ack"; }));

  // Without a connection the first failure ends the walk.
  client->Disconnect();
  // False here tells that the notification was not dealt with, unlike the rate-limited case above,
  // after which the walk went on.
  EXPECT_FALSE(Peer().AppStateNotification(notification));
  EXPECT_EQ(
      LogCount("Failed to sync app state after notification: failed to fetch app state regular patches: websocket "
               "not connected, not trying to sync other states"),
      1u);
  // No new request arrived: the first fetch failed for want of a connection, and the other two
  // were not tried.
  EXPECT_EQ(appstate->Requests().size(), 3u);
}

// With synchronous acknowledgements a server-sync notification is acknowledged once
// its collections were fetched.
TEST_F(AppStateSyncTest, ASynchronousServerSyncIsAcknowledgedAfterItsFetches) {
  MakeClient();
  // Set between making the client and connecting, so it is in force before the server can send
  // anything.
  ClientSeam::Options(*client).SynchronousAck = true;
  Connect();
  appstate->SetSnapshot("regular", regular.Snapshot(1, {tb::Pin(kChatA, true)}));
  auto session = server->WaitSession(0);
  ASSERT_TRUE(session->Push(Node{"notification",
                                 {{"id", "S1"}, {"type", "server_sync"}, {"from", types::ServerJID()}},
                                 std::vector<Node>{Node{"collection", {{"name", "regular"}, {"version", "1"}}, {}}}}));
  auto ack =
      session->WaitFor([](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == "S1"; });
  ASSERT_TRUE(ack);
  // Read at once, without waiting: when the acknowledgement has arrived, the completion must
  // already have been recorded.
  EXPECT_EQ(rec.Count(Kind::AppStateSyncComplete), 1u);
}

}  // namespace
}  // namespace corvimbel
