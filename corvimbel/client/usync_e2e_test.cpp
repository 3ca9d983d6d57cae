// User queries and device lists end to end: a logged-in client against the fake
// server's directory, over the real codec, Noise and WebSocket.
#include <gtest/gtest.h>

#include <chrono>

#include "base/sqlite.h"
#include "corvimbel/client/client.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace corvimbel {
namespace usync_e2e_test {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using types::JID;

// Logs a client in against the fake server and calls its public user queries, then checks the
// results together with what the server received and what the session database holds. SetUp starts
// the server and fills the directory with three users before a client exists. Connect then builds
// the client on the linked device and sets session, so a test calls it before touching client or
// session. The directory answers the queries, counts them by mode and context, gives broken
// answers on demand and pushes device changes through the session. Those counts are how the tests
// tell a cached list from a fresh one.
constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";

JID J(std::string_view s) { return *types::ParseJID(s); }
std::vector<JID> Js(std::initializer_list<const char*> texts) {
  std::vector<JID> out;
  for (const char* t : texts) out.push_back(J(t));
  return out;
}
binary::Bytes B(std::string_view s) { return binary::Bytes(s.begin(), s.end()); }
// A node without children keeps its Content unset instead of holding an empty list, so a leaf
// written here has the shape of an element that carries nothing.
Node N(std::string tag, binary::Attrs attrs = {}, std::vector<Node> children = {}) {
  Node n{std::move(tag), std::move(attrs), {}};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

// The details are serialized first and go into the certificate as bytes, so a reader has to parse
// twice to reach the name. No signature is set.
std::string Cert(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_verifiedname(name);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  c.set_details(d.SerializeAsString());
  return c.SerializeAsString();
}

// Tells the user queries apart by "mode/context": the number look-up is query/interactive, user
// information is full/background and device lists are query/message. The directory's counters take
// the same text.
bool IsUsync(const Node& n, std::string_view mode_context) {
  if (n.Tag != "iq" || n.AttrGetter().OptionalString("xmlns") != "usync") return false;
  auto u = n.GetChildByTag("usync").AttrGetter();
  return u.OptionalString("mode") + "/" + u.OptionalString("context") == mode_context;
}

class UsyncE2ETest : public clienttest::ClientFixture {
 protected:
  // Opened with the own address, user 1234567 on device 5. It uses dir of the base fixture, which
  // is constructed before this member.
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::unique_ptr<fakewa::Directory> directory;
  std::shared_ptr<fakewa::Session> session;

  void SetUp() override {
    StartServer();
    directory = std::make_unique<fakewa::Directory>(*server);
    directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0, 2}});
    directory->Put({.Phone = "916002", .Registered = false});
    directory->Put({.Phone = "916003",
                    .LID = "7603",
                    .Devices = {0},
                    .HostedDevices = {9},
                    .Status = "Open 9 to 6",
                    .PictureID = "1700000001",
                    .BusinessCert = Cert("Mehta Stores"),
                    .VerifiedLevel = "low"});
  }

  // Returns void because the ASSERT macros need that. The time limit goes into the options before
  // the client is made.
  void Connect(base::Duration query_timeout = {}) {
    ClientOptions o = BaseOptions();  // a test that resets the clock runs on the real one
    o.UserQueryTimeout = query_timeout;
    client = Client::NewClient(linked.device, o);
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }

  // The LID user stored in the session database for a phone number, "" when none.
  std::string LIDInDatabase(const std::string& phone) {
    // A failed query and a missing row both read as "", the value the tests expect for a number
    // without a mapping.
    auto row = linked.db->QueryRow("SELECT lid FROM corvimbel_lid_map WHERE pn=?", {phone});
    return row && *row ? (*row)->Text(0) : "";
  }
};

// The steps build on one another: the query/message count runs from 1 to 2 across the device
// steps, so a device query added in between changes the later numbers.
TEST_F(UsyncE2ETest, QueriesSendTheirTreesAndFillTheStores) {
  Connect();
  // Is on WhatsApp: the contact look-up, "+" kept in the contact text.
  auto on = client->IsOnWhatsApp(base::Context::Background(), {"+916001", "+916002"});
  ASSERT_TRUE(on) << on.error().What();
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].Query, "+916001");
  EXPECT_TRUE((*on)[0].IsIn);
  // The query asks for LID addressing, so JID holds the LID and the phone number comes separately
  // in PhoneNumber.
  EXPECT_EQ((*on)[0].JID, J("7601@lid"));
  EXPECT_EQ((*on)[0].PhoneNumber, J("916001@s.whatsapp.net"));
  EXPECT_EQ((*on)[1].Query, "+916002");
  // An unregistered number is a definite answer: it has its own entry with IsIn false, and the
  // call succeeds.
  EXPECT_FALSE((*on)[1].IsIn);
  // The look-up also writes the pair of LID and phone number to the database.
  EXPECT_EQ(LIDInDatabase("916001"), "7601");
  auto lookup = session->WaitFor([](const Node& n) { return IsUsync(n, "query/interactive"); });
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID());
  EXPECT_EQ(lookup->AttrGetter().OptionalString("type"), "get");
  const Node& u = lookup->GetChildByTag("usync");
  EXPECT_EQ(u.AttrGetter().OptionalString("last"), "true");
  EXPECT_EQ(u.AttrGetter().OptionalString("index"), "0");
  // The query and list children are compared one by one, because the sid on the usync element
  // differs from query to query.
  EXPECT_EQ(u.GetChildByTag("query"),
            N("query", {},
              {N("contact", {{"addressing_mode", "lid"}}), N("business", {}, {N("verified_name")}),
               N("disappearing_mode"), N("username")}));
  EXPECT_EQ(u.GetChildByTag("list"), N("list", {},
                                       {N("user", {}, {Node{"contact", {}, B("+916001@c.us")}}),
                                        N("user", {}, {Node{"contact", {}, B("+916002@c.us")}})}));

  // User information: the token child reaches the server; the business name is stored.
  // The stored trusted-contact token goes with the user's entry.
  ASSERT_TRUE(linked.device->PrivacyTokens()->PutPrivacyTokens(
      {}, {store::PrivacyToken{J("916003@s.whatsapp.net"), "tok-916003", clock->Now(), {}}}));
  auto info = client->GetUserInfo(base::Context::Background(), Js({"916003@s.whatsapp.net"}));
  ASSERT_TRUE(info) << info.error().What();
  // The result is keyed by the address that was asked for, not by the LID found in the answer.
  const auto& c = info->at(J("916003@s.whatsapp.net"));
  EXPECT_EQ(c.Status, "Open 9 to 6");
  EXPECT_EQ(c.PictureID, "1700000001");
  EXPECT_EQ(c.LID, J("7603@lid"));
  // The hosted device 9 moves to the server "hosted", while device 0 stays the bare address.
  EXPECT_EQ(c.Devices, Js({"916003@s.whatsapp.net", "916003:9@hosted"}));
  ASSERT_TRUE(c.VerifiedName);
  EXPECT_EQ(c.VerifiedName->VerifiedLevel, "low");
  // Compares the whole map, so a token sent for another user would fail here as well.
  EXPECT_EQ(directory->Tokens(), (std::map<std::string, std::string>{{"916003@s.whatsapp.net", "tok-916003"}}));
  EXPECT_EQ(LIDInDatabase("916003"), "7603");
  EXPECT_EQ(linked.device->Contacts()->GetContact({}, J("916003@s.whatsapp.net"))->BusinessName, "Mehta Stores");
  auto full = session->WaitFor([](const Node& n) { return IsUsync(n, "full/background"); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->GetChildByTag("usync", "query"), N("query", {},
                                                     {N("business", {}, {N("verified_name")}), N("status"),
                                                      N("picture"), N("devices", {{"version", "2"}}), N("lid")}));

  // Devices: one query, then the cache.
  auto d1 = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(d1) << d1.error().What();
  EXPECT_EQ(*d1, Js({"916001@s.whatsapp.net", "916001:2@s.whatsapp.net"}));
  auto d2 = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, *d1);
  // Two calls and one query: the second list came from the cache.
  EXPECT_EQ(directory->Queries("query/message"), 1u);
  auto dq = session->WaitFor([](const Node& n) { return IsUsync(n, "query/message"); });
  ASSERT_TRUE(dq);
  EXPECT_EQ(dq->GetChildByTag("usync", "query"), N("query", {}, {N("devices", {{"version", "2"}})}));
  EXPECT_EQ(dq->GetChildByTag("usync", "list"), N("list", {}, {N("user", {{"jid", J("916001@s.whatsapp.net")}})}));

  // A device added on the phone reaches the cache through the notification.
  ASSERT_TRUE(directory->AddDevice(*session, "916001", 7));
  // The notification is handled apart from this thread. Without the wait the next call could still
  // read the old list.
  ASSERT_TRUE(WaitLog("916001@s.whatsapp.net's device list hash changed"));
  auto d3 = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(d3);
  EXPECT_EQ(*d3, Js({"916001@s.whatsapp.net", "916001:2@s.whatsapp.net", "916001:7@s.whatsapp.net"}));
  // Still one query, so device 7 was added to the cached list and the list was not fetched anew.
  EXPECT_EQ(directory->Queries("query/message"), 1u);
  // One with a hash that does not match drops the list; the next call asks again.
  ASSERT_TRUE(directory->AddDevice(*session, "916001", 8, /*wrong_hash=*/true));
  // The same text was logged for device 7, so this waits for its second occurrence.
  ASSERT_TRUE(WaitLog("916001@s.whatsapp.net's device list hash changed", 2));
  auto d4 = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(d4);
  // Devices 0, 2, 7 and 8: the directory did add device 8, although the notification carried a
  // wrong hash.
  EXPECT_EQ(d4->size(), 4u);
  EXPECT_EQ(directory->Queries("query/message"), 2u);

  // Messenger users through their own query, then from the notification.
  directory->PutMessenger("400", {0, 1}, "dh-1");
  auto m = client->GetUserDevices(base::Context::Background(), Js({"400@msgr"}));
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(*m, Js({"400@msgr", "400:1@msgr"}));
  ASSERT_TRUE(directory->PushMessengerDevices(*session, "400", {0, 1, 2}, "dh-2"));
  auto ack = session->WaitFor(
      [](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("type") == "fbid:devices"; });
  ASSERT_TRUE(ack);
  auto m2 = client->GetUserDevices(base::Context::Background(), Js({"400@msgr"}));
  ASSERT_TRUE(m2);
  // Messenger users have a counter of their own. It stays at 1 because the second call was served
  // from the cache.
  EXPECT_EQ(directory->Queries("fbid"), 1u);
}

TEST_F(UsyncE2ETest, OwnDeviceListFromAccountSyncFillsTheCache) {
  // Gives the account a second identity with the same device number 5, under which the pushed list
  // must be cached too.
  linked.device->SetLID(J("9100:5@lid"));
  Connect();
  auto own = Js({"1234567@s.whatsapp.net", "1234567:5@s.whatsapp.net"});
  std::vector<Node> devices;
  devices.reserve(own.size());
  for (const auto& d : own) devices.push_back(N("device", {{"jid", d}}));
  // The hash is taken over exactly the devices sent, since a list whose hash does not match is not
  // kept.
  ASSERT_TRUE(
      session->Push(N("notification", {{"id", "as-1"}, {"type", "account_sync"}, {"from", J("1234567@s.whatsapp.net")}},
                      {N("devices", {{"dhash", fakewa::Directory::DeviceListHash(own)}}, devices)})));
  ASSERT_TRUE(WaitLog("Received own device list change notification"));
  auto pn = client->GetUserDevices(base::Context::Background(), Js({"1234567@s.whatsapp.net"}));
  ASSERT_TRUE(pn) << pn.error().What();
  EXPECT_EQ(*pn, own);
  auto lid = client->GetUserDevices(base::Context::Background(), Js({"9100@lid"}));
  ASSERT_TRUE(lid) << lid.error().What();
  // The LID list is derived from the phone-number list: the user 1234567 becomes 9100 and the
  // device numbers 0 and 5 carry over.
  EXPECT_EQ(*lid, Js({"9100@lid", "9100:5@lid"}));
  // Both identities were answered without asking the server.
  EXPECT_EQ(directory->Queries("query/message"), 0u);
}

TEST_F(UsyncE2ETest, BrokenAnswersAreErrorsThatAskAgain) {
  directory->SetUnasked({.Phone = "916999", .LID = "7699", .Devices = {0, 1}});
  Connect();
  struct Case {
    fakewa::DirectoryFault fault;
    std::string err;  // "retry": ErrNoDefiniteAnswer; "": success
  };
  // An answer that leaves the number open must give ErrNoDefiniteAnswer and not "not on WhatsApp".
  // The last two cases succeed because the asked number's own entry is still there beside the
  // entries to be skipped.
  std::vector<Case> cases = {
      {fakewa::DirectoryFault::ErrorAnswer,
       "failed to send usync query: info query returned status 500: internal-server-error"},
      {fakewa::DirectoryFault::NoList, "missing <list> element in response to usync query"},
      {fakewa::DirectoryFault::EmptyList, "retry"},
      {fakewa::DirectoryFault::NoContactType, "retry"},
      {fakewa::DirectoryFault::ErrorEntry, "retry"},
      {fakewa::DirectoryFault::NotUsers, ""},
      {fakewa::DirectoryFault::Unasked, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    directory->SetFault(c.fault);
    auto r = client->IsOnWhatsApp(base::Context::Background(), {"+916001"});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_TRUE((*r)[0].IsIn);
    } else if (c.err == "retry") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNoDefiniteAnswer)) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
  // The third party the server slipped in is neither mapped nor a device of a send.
  EXPECT_EQ(LIDInDatabase("916999"), "");
  // Unasked is the last case of the table, so it is the fault last set when this device query
  // runs.
  auto d = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(*d, Js({"916001@s.whatsapp.net", "916001:2@s.whatsapp.net"}));
  auto again = client->GetUserDevices(base::Context::Background(), Js({"916999@s.whatsapp.net"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Js({"916999@s.whatsapp.net", "916999:1@s.whatsapp.net"}));
  EXPECT_EQ(directory->Queries("query/message"), 2u);  // not served from a cache the answer filled
}

TEST_F(UsyncE2ETest, UnansweredQueryFailsAfterItsTimeLimit) {
  // On the real clock: the injected limit, not the request layer's 75 s, ends the wait.
  clock = nullptr;
  // The limit is given before the client is made. The lower bound below shows that the limit was
  // really waited out.
  Connect(300ms);
  directory->SetFault(fakewa::DirectoryFault::NoAnswer);
  auto start = std::chrono::steady_clock::now();
  auto r = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIQTimedOut));
  EXPECT_EQ(r.error().What(), "failed to send usync query: info query timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);  // far below the request layer's 75 s
  // The query did reach the server, so the error comes from the missing answer and not from a
  // failed send.
  EXPECT_TRUE(session->WaitFor([](const Node& n) { return IsUsync(n, "query/message"); }));
  // The cache lock was let go: the next call gets its answer, with a limit a loaded
  // machine cannot outlast.
  directory->SetFault(fakewa::DirectoryFault::None);
  // The options are read when used, so a new limit applies to a client that is already connected.
  ClientSeam::Options(*client).UserQueryTimeout = testenv::kWait;
  auto ok = client->GetUserDevices(base::Context::Background(), Js({"916001@s.whatsapp.net"}));
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->size(), 2u);
}

}  // namespace usync_e2e_test
}  // namespace corvimbel
