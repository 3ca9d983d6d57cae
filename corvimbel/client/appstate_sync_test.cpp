// App-state sync against the fake server: full and incremental fetches, the paging
// loop, the server's back-off, missing keys, recovery, server-sync notifications, and
// what each mutation writes and reports.
#include <future>

#include "corvimbel/client/account_fixture_test.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace {

using namespace accounttest;
namespace sa = WAWebProtobufSyncAction;
using events::Kind;

const std::string kChatA = "111@s.whatsapp.net";
const std::string kChatB = "222@s.whatsapp.net";

class AppStateSyncTest : public AccountFixture {
 protected:
  tb::Collection regular{"regular", kKeyID, kKeyData};

  // The server's collection at version 1 and the client synchronised to it.
  void SyncedToVersion1() {
    appstate->SetSnapshot("regular", regular.Snapshot(1, {tb::Pin(kChatB, true)}));
    ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
    ASSERT_EQ(Stored("regular").Version, 1u);
    rec.Take();
  }
  store::LocalChatSettings Chat(const std::string& jid) {
    return *linked.device->ChatSettings()->GetChatSettings(ctx, *types::ParseJID(jid));
  }
  types::ContactInfo ContactOf(const std::string& jid) {
    return *linked.device->Contacts()->GetContact(ctx, *types::ParseJID(jid));
  }
};

TEST_F(AppStateSyncTest, FullSyncThenIncrementalFetchesFollowTheAnnouncedPatches) {
  Connect();
  appstate->SetPageSize(2);
  appstate->SetSnapshot("regular", regular.Snapshot(2, {tb::Pin(kChatA, true), tb::Archive(kChatB, true)}));
  for (int i = 0; i < 5; i++) appstate->AddPatch("regular", regular.Patch({tb::Mute(kChatA, i % 2 == 0, -1)}));

  // Never synchronised: a full sync even though an incremental one was asked for.
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  auto reqs = appstate->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].Snapshot);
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
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::AppStateSyncComplete});
  EXPECT_EQ(evts[0].As<events::AppStateSyncComplete>()->Version, 7u);
  EXPECT_FALSE(evts[0].As<events::AppStateSyncComplete>()->Recovery);
  EXPECT_EQ(LogCount("Full sync of app state regular completed. Current version: 7"), 1u);

  // Incremental: from the stored version, each SET reported raw and then typed.
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatB, true)}));
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  reqs = appstate->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Version, 7u);
  EXPECT_EQ(Kinds(rec.Take()), (std::vector<Kind>{Kind::AppState, Kind::Pin}));
  EXPECT_EQ(LogCount("Synced app state regular from version 7 to 8"), 1u);

  // Only-if-not-synced on a synchronised collection asks nothing.
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, true));
  EXPECT_EQ(appstate->Requests().size(), 4u);
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(AppStateSyncTest, TheServersBackOffHoldsFetchesUntilItLapses) {
  Connect();
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::RateLimit, 30);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to fetch app state regular patches: info query returned status 429: rate-overlimit");
  // A failed full sync is reported.
  auto evts = rec.Take();
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::AppStateSyncError});
  EXPECT_TRUE(evts[0].As<events::AppStateSyncError>()->FullSync);

  st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAppStateRateLimited));
  EXPECT_EQ(st.error().What(), "app state fetch is rate limited by the server: not fetching regular until " +
                                   base::FormatRFC3339(clock->Now() + 30s));
  EXPECT_EQ(appstate->Requests().size(), 1u);
  EXPECT_TRUE(rec.Take().empty());

  clock->Advance(29s);
  EXPECT_FALSE(client->FetchAppState(ctx, "regular", false, false));
  clock->Advance(2s);
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(appstate->Requests().size(), 2u);

  // A 429 without a backoff sets none.
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::RateLimit, 0);
  EXPECT_FALSE(client->FetchAppState(ctx, "regular", true, false));
  EXPECT_TRUE(client->FetchAppState(ctx, "regular", true, false));
  EXPECT_EQ(appstate->Requests().size(), 4u);
}

TEST_F(AppStateSyncTest, FaultyAnswersFailTheFetch) {
  Connect();
  SyncedToVersion1();
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));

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
  o.MaxAppStatePasses = 3;
  Connect(o);
  SyncedToVersion1();
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::StuckMore);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "server announced more patches for app state regular but version 1 did not advance");
  EXPECT_EQ(appstate->Requests().size(), 2u);

  appstate->SetPageSize(1);
  for (int i = 0; i < 4; i++) appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, i % 2 == 0)}));
  st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "gave up syncing app state regular after 3 passes at version 4");
  // What the passes applied stays applied and is reported.
  EXPECT_EQ(Stored("regular").Version, 4u);
  EXPECT_EQ(rec.Count(Kind::Pin), 3u);
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(Stored("regular").Version, 5u);
}

// A patch that fails to decode stops the fetch at the patch before it, whose changes
// are in the store, so the next fetch resumes there and nothing is skipped.
TEST_F(AppStateSyncTest, APatchThatFailsLeavesTheEarlierPatchesAppliedAndResumable) {
  Connect();
  SyncedToVersion1();
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));
  auto good3 = regular.Patch({tb::Archive(kChatA, true)});
  auto bad3 = good3;
  bad3.set_patchmac(std::string(32, 'p'));
  appstate->AddPatch("regular", bad3);

  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to decode app state regular patches: failed to verify patch v3: mismatching patch MAC");
  EXPECT_EQ(Stored("regular").Version, 2u);
  EXPECT_TRUE(Chat(kChatA).Pinned);
  EXPECT_FALSE(Chat(kChatA).Archived);
  // The applied patch is reported, then the failure.
  auto evts = rec.Take();
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::AppState, Kind::Pin, Kind::AppStateSyncError}));
  EXPECT_FALSE(evts[2].As<events::AppStateSyncError>()->FullSync);

  appstate->AddPatch("regular", good3);
  ASSERT_TRUE(client->FetchAppState(ctx, "regular", false, false));
  EXPECT_EQ(appstate->Requests().back().Version, 2u);
  EXPECT_EQ(Stored("regular").Version, 3u);
  EXPECT_TRUE(Chat(kChatA).Archived);
}

// Events of passes that completed are reported even when a later pass fails.
TEST_F(AppStateSyncTest, EventsOfCompletedPassesAreDispatchedWhenALaterPassFails) {
  Connect();
  SyncedToVersion1();
  appstate->SetPageSize(1);
  appstate->AddPatch("regular", regular.Patch({tb::Pin(kChatA, true)}));
  appstate->AddPatch("regular", regular.Patch({tb::Archive(kChatA, true)}));
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::None);
  appstate->FailNext("regular", fakewa::AppStateServer::Fault::Error500);
  auto st = client->FetchAppState(ctx, "regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to fetch app state regular patches: info query returned status 500: internal-server-error");
  EXPECT_EQ(Stored("regular").Version, 2u);
  EXPECT_EQ(Kinds(rec.Take()), (std::vector<Kind>{Kind::AppState, Kind::Pin}));
}

}  // namespace
}  // namespace corvimbel
