// Encryption and identity notifications, privacy settings, presence and chat state,
// and the account, picture, block-list, privacy-token and status notifications.
#include <algorithm>
#include <future>

#include "testing/clienttest/account_fixture.h"
#include "testing/clienttest/client_seam.h"
#include "testing/testenv/wait.h"

namespace corvimbel {
namespace {

using namespace accounttest;
using events::Kind;

// The parse result is dereferenced without a test, so s must be a well-formed address.
types::JID J(const std::string& s) { return *types::ParseJID(s); }
base::Time Secs(int64_t s) { return base::Time(std::chrono::seconds(s)); }
// Gives byte content, which the handlers tell apart from string content: a status or token whose
// content is a plain string is refused with a warning.
binary::Bytes B(const std::string& s) { return binary::Bytes(s.begin(), s.end()); }

// The type argument overwrites any "type" in attrs, while an "id" given there is kept and only a
// missing one becomes "N1". With no children Content stays unset instead of holding an empty node
// list.
Node Notification(std::string type, binary::Attrs attrs, std::vector<Node> children) {
  attrs["type"] = std::move(type);
  if (!attrs.contains("id")) attrs["id"] = "N1";
  Node n{"notification", std::move(attrs), {}};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

// Tests that only need a handler's effects call MakeClient and hand nodes to Peer() directly.
// Those that need a server session or its answers call Connect first.
class AccountTest : public AccountFixture {};

TEST_F(AccountTest, APreKeyCountBelowFiveTopsThePreKeysUp) {
  MakeClient();
  std::atomic<int> uploads{0};
  // The hook only counts calls. Nothing here raises the server's count in return, so every further
  // notification below the limit adds one more upload.
  ClientSeam::Options(*client).Hooks.UploadPreKeys = [&](const base::Context&) { uploads++; };
  // A null v leaves the "value" attribute out altogether, so that a missing count can be told from
  // a low one.
  auto count = [](const char* v) {
    binary::Attrs a;
    if (v) a["value"] = v;
    return Notification("encrypt", {{"from", types::ServerJID()}}, {Node{"count", std::move(a), {}}});
  };
  auto peer = Peer();
  // The limit itself is excluded: 5 leaves uploads at 0, 4 raises it to 1, and a negative count is
  // simply a number below five and raises it to 2.
  peer.EncryptNotification(count("5"));
  EXPECT_EQ(uploads, 0);
  peer.EncryptNotification(count("4"));
  EXPECT_EQ(uploads, 1);
  peer.EncryptNotification(count("-3"));
  EXPECT_EQ(uploads, 2);
  // The count is logged before or apart from the decision to upload: the notification with 5 is
  // among the three lines although it uploaded nothing.
  EXPECT_EQ(LogCount("Got prekey count from server: "), 3u);
  // A missing value must not be read as 0, which would be below five and start an upload; uploads
  // stays at 2.
  peer.EncryptNotification(count(nullptr));
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(LogCount("Didn't get number of OTKs left in encryption notification"), 1u);
  // From the server an identity child changes nothing: it is a count.
  Node both = count("2");
  // Content already holds a node list because count() passes one child, so AsNodes() has something
  // to append to. The count of 2 still triggers the upload, and the added child raises no identity
  // event.
  both.Content.AsNodes()->push_back(Node{"identity", {}, {}});
  peer.EncryptNotification(both);
  EXPECT_EQ(uploads, 3);
  EXPECT_EQ(rec.Count(Kind::IdentityChange), 0u);
  // From a contact without an identity child it is only logged.
  peer.EncryptNotification(Notification("encrypt", {{"from", J("555@s.whatsapp.net")}}, {Node{"count", {}, {}}}));
  EXPECT_EQ(LogCount("Got unknown encryption notification from server: "), 1u);
}

TEST_F(AccountTest, EncryptNotificationsFromTheServerReachTheHandlerOnATaskOfTheirOwn) {
  Connect();
  // A promise can be set only once and a second set_value would throw, so this test pushes a
  // single notification that calls the hook.
  std::promise<void> uploaded;
  // The hook has to be in place before the push below, because the handler runs on another task
  // and may start at once.
  ClientSeam::Options(*client).Hooks.UploadPreKeys = [&](const base::Context&) { uploaded.set_value(); };
  auto session = server->WaitSession(0);
  ASSERT_TRUE(
      session->Push(Notification("encrypt", {{"from", types::ServerJID()}}, {Node{"count", {{"value", "0"}}, {}}})));
  // The wait has a limit, so a handler that never runs fails the test instead of hanging it.
  EXPECT_EQ(uploaded.get_future().wait_for(testenv::kWait), std::future_status::ready);
  // The acknowledgement carries the notification's own type, which buildAckNode copies for every
  // stanza that is not a message.
  EXPECT_TRUE(session->WaitFor(
      [](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("type") == "encrypt"; }));
}

// An identity change forgets the contact's identities and sessions, re-issues the
// trusted-contact token given to it (kept under its LID), and is reported.
TEST_F(AccountTest, AnIdentityChangeForgetsTheContactAndReissuesItsToken) {
  // A live connection is needed because the re-issued token is sent to the server, where privacy
  // records it.
  Connect();
  const types::JID pn = J("919800000001@s.whatsapp.net");
  const types::JID lid = J("4455@lid");
  // The notification names the contact by phone number while its token is stored under the LID.
  // Without this mapping the two could not be brought together.
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping(ctx, lid, pn));
  keys::Key key{};
  key[0] = 5;
  ASSERT_TRUE(linked.device->Identities()->PutIdentity(ctx, "919800000001:3", key));
  ASSERT_TRUE(linked.device->Sessions()->PutSession(ctx, "919800000001:3", "session"));
  // A session of a different user, which has to survive the change.
  ASSERT_TRUE(linked.device->Sessions()->PutSession(ctx, "919800000002:0", "other"));
  // This device gave the contact its token an hour ago, well inside the cut-off.
  int64_t issued = base::UnixSeconds(clock->Now()) - 3600;
  // The two times are an hour apart on purpose: the later check of sent[0].T then proves that the
  // time of issue is sent and not the token's own timestamp.
  store::PrivacyToken tok{lid, "tok", Secs(issued - 3600), Secs(issued)};
  ASSERT_TRUE(linked.device->PrivacyTokens()->PutPrivacyTokens(ctx, {tok}));

  Peer().EncryptNotification(Notification("encrypt", {{"from", pn}, {"t", "1700000000"}}, {Node{"identity", {}, {}}}));
  EXPECT_FALSE(*linked.device->Sessions()->HasSession(ctx, "919800000001:3"));
  EXPECT_TRUE(*linked.device->Sessions()->HasSession(ctx, "919800000002:0"));
  // With the old key gone, any key is trusted again.
  keys::Key other{};
  // Byte 0 is 9 here and 5 in the stored key, so the keys differ and the trust below can only come
  // from the old key having been removed.
  other[0] = 9;
  EXPECT_TRUE(*linked.device->Identities()->IsTrustedIdentity(ctx, "919800000001:3", other));
  // The token goes out again, under the contact's LID, with the time it was first given.
  ASSERT_TRUE(privacy->WaitIssued(1));
  // Read only after WaitIssued has seen one token arrive, since sending it is not finished when
  // the notification handler returns.
  auto sent = privacy->Issued();
  EXPECT_EQ(sent[0].JID, lid.String());
  EXPECT_EQ(sent[0].T, issued);
  EXPECT_EQ(sent[0].Type, "trusted_contact");
  ASSERT_EQ(rec.Count(Kind::IdentityChange), 1u);
  // Take empties the recorder, which is why the count after the second contact is 1 and not 2.
  auto evts = rec.Take();
  const auto* ic = evts[0].As<events::IdentityChange>();
  EXPECT_EQ(ic->JID, pn);
  EXPECT_EQ(ic->Timestamp, Secs(1700000000));
  EXPECT_FALSE(ic->Implicit);

  // A contact never given a token: forgotten and reported, nothing re-issued.
  Peer().EncryptNotification(
      Notification("encrypt", {{"from", J("919800000009@s.whatsapp.net")}}, {Node{"identity", {}, {}}}));
  EXPECT_EQ(rec.Count(Kind::IdentityChange), 1u);
  // Unlike the recorder, the log was not emptied: the one line belongs to the first contact, and
  // the second added none.
  EXPECT_EQ(LogCount("re-issuing tctoken"), 1u);
}

// A phone-number user's Signal addresses are "111:<device>", a LID user's
// "111_1:<device>": an identity change forgets every device of that one form of that
// one user, and no neighbour whose address merely starts alike.
TEST_F(AccountTest, AnIdentityChangeForgetsEveryDeviceOfThePhoneNumberOrLIDUser) {
  MakeClient();
  // The neighbours catch a loose match. Deleting by the bare beginning "111" would take eight of
  // these ten addresses instead of two, and "111_1" without its colon would also take "111_11:0"
  // and "111_128:0".
  const std::vector<std::string> addresses{"111:0",    "111:3", "111_1:0", "111_1:2",  "1111:0",
                                           "1111_1:0", "11:0",  "11_1:0",  "111_11:0", "111_128:0"};
  struct Case {
    std::string name, from;
    std::vector<std::string> gone;
  };
  std::vector<Case> cases{
      {"phone number", "111@s.whatsapp.net", {"111:0", "111:3"}},
      {"LID", "111@lid", {"111_1:0", "111_1:2"}},
  };
  // Reads the table itself and not the store's lookups, so that a row deleted by mistake and a row
  // left behind both show up in one comparison.
  auto rows = [&](const char* table) {
    std::vector<std::string> out;
    auto r = linked.db->Query(std::string("SELECT their_id FROM ") + table + " ORDER BY their_id");
    EXPECT_TRUE(r) << r.error().What();
    // A fatal assertion cannot be used in a lambda that returns a value. A failed query is
    // therefore recorded above and yields an empty list, without touching the missing result.
    if (r) {
      for (auto& row : *r) out.push_back(row.Text(0));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys::Key key{};
    key[0] = 7;
    // All ten addresses are written again for each case, so the LID case starts with the rows that
    // the phone number case removed.
    for (const auto& a : addresses) {
      ASSERT_TRUE(linked.device->Identities()->PutIdentity(ctx, a, key));
      ASSERT_TRUE(linked.device->Sessions()->PutSession(ctx, a, "session of " + a));
    }
    Peer().EncryptNotification(
        Notification("encrypt", {{"from", J(c.from)}, {"t", "1700000000"}}, {Node{"identity", {}, {}}}));
    std::vector<std::string> kept;
    for (const auto& a : addresses) {
      if (std::find(c.gone.begin(), c.gone.end(), a) == c.gone.end()) kept.push_back(a);
    }
    // Has to match the ORDER BY of the query. In byte order '1' comes before ':' and ':' before
    // '_', so "1111:0" precedes "111:0", which precedes "111_1:0".
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(rows("corvimbel_identity_keys"), kept);
    EXPECT_EQ(rows("corvimbel_sessions"), kept);
    EXPECT_EQ(LogCount("Failed to delete all"), 0u);
  }
  // The recorder is not emptied between the cases, so this is one event for each.
  EXPECT_EQ(rec.Count(Kind::IdentityChange), 2u);
}

TEST_F(AccountTest, PrivacySettingsAreFetchedOnceCachedAndChanged) {
  Connect();
  // The last argument tells whether to force a fetch: false accepts cached settings, true asks the
  // server even when the cache is filled.
  auto first = client->TryFetchPrivacySettings(ctx, false);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->GroupAdd.String(), "contacts");
  EXPECT_EQ(first->LastSeen.String(), "all");
  EXPECT_TRUE(first->Online.empty());
  ASSERT_TRUE(client->TryFetchPrivacySettings(ctx, false));
  // Two calls, one request: the second was answered from the cache.
  EXPECT_EQ(privacy->Gets(), 1u);
  // This changes only the server's side. The client keeps its old value until the forced fetch
  // below, which raises the number of requests to 2.
  privacy->Set("online", "match_last_seen");
  auto fresh = client->TryFetchPrivacySettings(ctx, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(privacy->Gets(), 2u);
  EXPECT_EQ(fresh->Online.String(), "match_last_seen");

  // The phone changed "last seen": only that flag, and the event carries the new settings.
  Peer().AccountSync(
      Notification("account_sync", {{"from", J(kOwnJID).ToNonAD()}},
                   {Node{"privacy",
                         {},
                         std::vector<Node>{Node{"category", {{"name", "last"}, {"value", "contacts"}}, {}},
                                           Node{"category", {{"name", "unknown"}, {"value", "x"}}, {}}}}}));
  auto evts = rec.Take();
  ASSERT_EQ(Kinds(evts), std::vector<Kind>{Kind::PrivacySettings});
  const auto* ps = evts[0].As<events::PrivacySettings>();
  EXPECT_TRUE(ps->LastSeenChanged);
  // The unknown category in the same notification sets no flag and does not stop the known one
  // from being applied.
  EXPECT_FALSE(ps->GroupAddChanged || ps->StatusChanged || ps->ProfileChanged || ps->ReadReceiptsChanged ||
               ps->OnlineChanged || ps->CallAddChanged || ps->MessagesChanged || ps->DefenseChanged ||
               ps->StickersChanged);
  EXPECT_EQ(ps->NewSettings.LastSeen.String(), "contacts");
  EXPECT_EQ(ps->NewSettings.GroupAdd.String(), "contacts");
  // Values the notification did not mention come from the cache; this one dates from the forced
  // fetch.
  EXPECT_EQ(ps->NewSettings.Online.String(), "match_last_seen");
  auto cached = client->TryFetchPrivacySettings(ctx, false);
  EXPECT_EQ(cached->LastSeen.String(), "contacts");
  EXPECT_EQ(*cached, ps->NewSettings);
  // Still 2: the change was merged into the cached settings, and neither the notification nor the
  // read after it asked the server.
  EXPECT_EQ(privacy->Gets(), 2u);
}

TEST_F(AccountTest, APrivacyChangeThatCannotFetchTheSettingsIsDropped) {
  MakeClient();
  // With no connection and nothing fetched before, there are no settings to apply the change to,
  // so the handler logs the failure and raises no event.
  Peer().AccountSync(Notification("account_sync", {}, {Node{"privacy", {}, {}}}));
  EXPECT_EQ(rec.Count(Kind::PrivacySettings), 0u);
  EXPECT_EQ(LogCount("Failed to fetch privacy settings when handling change: websocket not connected"), 1u);
}

TEST_F(AccountTest, ChatStateAndPresenceBecomeEvents) {
  MakeClient();
  auto peer = Peer();
  peer.ChatState(Node{"chatstate",
                      {{"from", J("555@s.whatsapp.net")}},
                      std::vector<Node>{Node{"composing", {{"media", "audio"}}, {}}}});
  peer.ChatState(Node{"chatstate",
                      {{"from", J("120363@g.us")}, {"participant", J("556@s.whatsapp.net")}},
                      std::vector<Node>{Node{"paused", {}, {}}}});
  peer.ChatState(Node{"chatstate", {{"from", J("555@s.whatsapp.net")}}, std::vector<Node>{Node{"recording", {}, {}}}});
  peer.ChatState(Node{"chatstate", {{"from", J("555@s.whatsapp.net")}}, {}});
  peer.ChatState(Node{"chatstate", {{"from", J("120363@g.us")}}, std::vector<Node>{Node{"paused", {}, {}}}});
  auto evts = rec.Take();
  // Five stanzas, three events: the one without a child and the group one without a participant
  // are refused.
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::ChatPresence, Kind::ChatPresence, Kind::ChatPresence}));
  const auto* c0 = evts[0].As<events::ChatPresence>();
  EXPECT_EQ(c0->Chat, J("555@s.whatsapp.net"));
  EXPECT_EQ(c0->State.String(), "composing");
  EXPECT_EQ(c0->Media.String(), "audio");
  const auto* c1 = evts[1].As<events::ChatPresence>();
  EXPECT_TRUE(c1->IsGroup);
  // In a group the sender is the participant, while "from" names the group.
  EXPECT_EQ(c1->Sender, J("556@s.whatsapp.net"));
  EXPECT_EQ(c1->State.String(), "paused");
  EXPECT_TRUE(c1->Media.empty());
  EXPECT_EQ(evts[2].As<events::ChatPresence>()->State.String(), "recording");
  // An unknown state is only warned about; its event was still delivered with the state as
  // received.
  EXPECT_EQ(LogCount("Unrecognized chat presence state recording"), 1u);
  EXPECT_EQ(LogCount("Failed to parse chat state update: unexpected number of children in element (0)"), 1u);
  // This shorter text also matches the line counted just above, so 2 means the childless stanza
  // plus the group stanza without a participant.
  EXPECT_EQ(LogCount("Failed to parse chat state update: "), 2u);

  peer.Presence(Node{"presence", {{"from", J("555@s.whatsapp.net")}, {"type", "unavailable"}, {"last", "deny"}}, {}});
  peer.Presence(Node{"presence", {{"from", J("555@s.whatsapp.net")}, {"last", "1700000000"}}, {}});
  peer.Presence(Node{"presence", {{"from", J("555@s.whatsapp.net")}, {"type", "weird"}}, {}});
  peer.Presence(Node{"presence", {{"from", J("555@s.whatsapp.net")}, {"last", "soon"}}, {}});
  peer.Presence(Node{"presence", {{"type", "unavailable"}}, {}});
  evts = rec.Take();
  // Again five stanzas and three events: a "last" that is not a number and a missing "from" are
  // errors, whereas an unknown type is not.
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::Presence, Kind::Presence, Kind::Presence}));
  EXPECT_TRUE(evts[0].As<events::Presence>()->Unavailable);
  // "deny" is an accepted value of "last" and leaves the time at zero; it does not count among the
  // parse errors below.
  EXPECT_TRUE(base::IsZero(evts[0].As<events::Presence>()->LastSeen));
  EXPECT_EQ(evts[1].As<events::Presence>()->LastSeen, Secs(1700000000));
  // The unknown type is logged and then treated like a missing one, that is, as available.
  EXPECT_FALSE(evts[2].As<events::Presence>()->Unavailable);
  EXPECT_EQ(LogCount("Unrecognized presence type 'weird' in presence event from 555@s.whatsapp.net"), 1u);
  EXPECT_EQ(LogCount("Error parsing presence event: "), 2u);
}

TEST_F(AccountTest, AccountSyncReportsTheOwnPictureAndTheBlocklistInOrder) {
  MakeClient();
  Peer().AccountSync(
      Notification("account_sync", {{"from", J("1234567@s.whatsapp.net")}, {"t", "1700000000"}},
                   {Node{"picture", {}, {}},
                    Node{"blocklist",
                         {{"dhash", "d2"}, {"prev_dhash", "d1"}},
                         std::vector<Node>{Node{"item", {{"jid", J("555@s.whatsapp.net")}, {"action", "block"}}, {}},
                                           Node{"item", {{"jid", J("556@s.whatsapp.net")}}, {}}}},
                    Node{"blocklist", {{"action", "modify"}}, {}}, Node{"devices", {}, {}}, Node{"mystery", {}, {}}}));
  auto evts = rec.Take();
  // The events follow the order of the children. "devices" raises no event here, and "mystery"
  // only a log line.
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::Picture, Kind::Blocklist, Kind::Blocklist}));
  const auto* pic = evts[0].As<events::Picture>();
  // The picture child has no address of its own, so the event takes the notification's "from" and
  // "t".
  EXPECT_EQ(pic->JID, J("1234567@s.whatsapp.net"));
  EXPECT_EQ(pic->Timestamp, Secs(1700000000));
  EXPECT_FALSE(pic->Remove);
  const auto* bl = evts[1].As<events::Blocklist>();
  EXPECT_EQ(bl->DHash, "d2");
  EXPECT_EQ(bl->PrevDHash, "d1");
  EXPECT_TRUE(bl->Action.empty());
  // The item without an action is left out with a warning, and the valid item beside it is kept.
  ASSERT_EQ(bl->Changes.size(), 1u);
  EXPECT_EQ(bl->Changes[0].JID, J("555@s.whatsapp.net"));
  EXPECT_EQ(bl->Changes[0].Action.String(), "block");
  EXPECT_EQ(LogCount("Unexpected data in blocklist event child"), 1u);
  // A blocklist without items is still reported, since its action alone tells the application
  // something.
  EXPECT_TRUE(evts[2].As<events::Blocklist>()->Changes.empty());
  EXPECT_EQ(evts[2].As<events::Blocklist>()->Action.String(), "modify");
  EXPECT_EQ(LogCount("Unhandled account sync item mystery"), 1u);
}

TEST_F(AccountTest, PictureNotificationsGiveOneEventPerChange) {
  MakeClient();
  Peer().Picture(Notification(
      "picture", {{"t", "1700000000"}},
      {Node{"set", {{"jid", J("555@s.whatsapp.net")}, {"author", J("556@s.whatsapp.net")}, {"id", "P1"}}, {}},
       Node{"delete", {{"jid", J("557@s.whatsapp.net")}}, {}}, Node{"set", {{"jid", J("558@s.whatsapp.net")}}, {}},
       Node{"rotate", {{"jid", J("559@s.whatsapp.net")}}, {}}}));
  auto evts = rec.Take();
  // Four children, two events: a "set" without an id or author and the unknown "rotate" are both
  // dropped, and just one of them leaves the log line checked below.
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::Picture, Kind::Picture}));
  const auto* set = evts[0].As<events::Picture>();
  EXPECT_EQ(set->PictureID, "P1");
  EXPECT_EQ(set->Author, J("556@s.whatsapp.net"));
  EXPECT_FALSE(set->Remove);
  const auto* del = evts[1].As<events::Picture>();
  EXPECT_TRUE(del->Remove);
  EXPECT_TRUE(del->PictureID.empty());
  // A removal needs neither an author nor a picture id, so both stay empty.
  EXPECT_TRUE(del->Author.IsZero());
  EXPECT_EQ(LogCount("Ignoring picture change notification with unexpected attributes: "), 1u);
}

TEST_F(AccountTest, PrivacyTokensAreStoredUnderTheSendersLID) {
  MakeClient();
  const types::JID pn = J("919800000001@s.whatsapp.net");
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping(ctx, J("4455@lid"), pn));
  // A null t leaves the attribute out. The content is bytes, as the handler requires.
  auto token = [](const char* t, std::string type = "trusted_contact") {
    binary::Attrs a{{"type", std::move(type)}};
    if (t) a["t"] = t;
    return Node{"token", std::move(a), B("tok")};
  };
  auto peer = Peer();
  // sender_lid wins over the LID store.
  peer.PrivacyToken(Notification("privacy_token", {{"from", pn}, {"sender_lid", J("7788@lid")}},
                                 {Node{"tokens", {}, std::vector<Node>{token("1700000000")}}}));
  auto stored = *linked.device->PrivacyTokens()->GetPrivacyToken(ctx, J("7788@lid"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "tok");
  EXPECT_EQ(stored->Timestamp, Secs(1700000000));
  // The address from the store's mapping got nothing, so the token was stored under sender_lid
  // alone and not under both.
  EXPECT_FALSE(linked.device->PrivacyTokens()->GetPrivacyToken(ctx, J("4455@lid"))->has_value());

  // Without sender_lid, the LID store's; a token without t after a warning, with the zero time.
  peer.PrivacyToken(
      Notification("privacy_token", {{"from", pn}},
                   {Node{"tokens",
                         {},
                         std::vector<Node>{token(nullptr), token("1", "other"), Node{"gift", {}, {}},
                                           Node{"token", {{"type", "trusted_contact"}, {"t", "5"}}, "text"}}}}));
  stored = *linked.device->PrivacyTokens()->GetPrivacyToken(ctx, J("4455@lid"));
  ASSERT_TRUE(stored);
  // The zero time also shows that the tokens after it did not overwrite this one: those carried t
  // = 1 and t = 5 but had a wrong type or string content.
  EXPECT_TRUE(base::IsZero(stored->Timestamp));
  EXPECT_EQ(LogCount("privacy_token notification is missing some fields: "), 1u);
  EXPECT_EQ(LogCount("privacy_token notification contained unexpected token type other"), 1u);
  EXPECT_EQ(LogCount("privacy_token notification contained unexpected <gift> tag"), 1u);
  EXPECT_EQ(LogCount("privacy_token notification contained non-binary token"), 1u);

  peer.PrivacyToken(Notification("privacy_token", {{"from", pn}}, {Node{"count", {}, {}}}));
  EXPECT_EQ(LogCount("privacy_token notification didn't contain <tokens> tag"), 1u);

  // After log-out nothing is stored.
  linked.device->SetID(std::nullopt);
  // A valid token, so that only the missing own ID can be the reason for ignoring it.
  peer.PrivacyToken(Notification("privacy_token", {{"from", J("919800000003@s.whatsapp.net")}},
                                 {Node{"tokens", {}, std::vector<Node>{token("1700000000")}}}));
  // This contact has no sender_lid and no mapping, so the phone number is the address to look
  // under.
  EXPECT_FALSE(linked.device->PrivacyTokens()->GetPrivacyToken(ctx, J("919800000003@s.whatsapp.net"))->has_value());
  EXPECT_EQ(LogCount("Ignoring privacy token notification, session was deleted"), 1u);
}

TEST_F(AccountTest, StatusNotificationsGiveTheAboutText) {
  MakeClient();
  auto peer = Peer();
  peer.Status(Notification("status", {{"from", J("555@s.whatsapp.net")}, {"t", "1700000000"}},
                           {Node{"set", {}, B("Open 9 to 6")}}));
  peer.Status(Notification("status", {{"from", J("555@s.whatsapp.net")}}, {Node{"set", {}, binary::Bytes{}}}));
  peer.Status(Notification("status", {{"from", J("555@s.whatsapp.net")}}, {Node{"set", {}, "text"}}));
  peer.Status(Notification("status", {{"from", J("555@s.whatsapp.net")}}, {}));
  auto evts = rec.Take();
  // Four notifications, two events: empty bytes are a valid, cleared text, while string content
  // and a missing "set" child are each logged and dropped.
  ASSERT_EQ(Kinds(evts), (std::vector<Kind>{Kind::UserAbout, Kind::UserAbout}));
  EXPECT_EQ(evts[0].As<events::UserAbout>()->Status, "Open 9 to 6");
  EXPECT_EQ(evts[0].As<events::UserAbout>()->Timestamp, Secs(1700000000));
  EXPECT_EQ(evts[1].As<events::UserAbout>()->Status, "");
  EXPECT_EQ(LogCount("Set status notification has unexpected content (string)"), 1u);
  EXPECT_EQ(LogCount("Status notifcation did not contain child with tag 'set'"), 1u);
}

}  // namespace
}  // namespace corvimbel
