// User queries, device lists, names and device notifications over a capturing request
// seam: each table gives answer nodes and checks the results, the stored mappings and
// the device cache.
#include <gtest/gtest.h>

#include <deque>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/collected.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace corvimbel {

using binary::Node;
using types::JID;

// Tests the user queries of an unconnected client by replacing its request function. A test
// scripts answers, calls the client or one of its handlers, then compares the requests caught, the
// database, the events, the log and the device cache. Answers are taken in the order they were
// scripted, one for a request, so a test scripts them before the call that needs them. The peer
// struct reaches into UserQueries, which names it a friend, to set the request function, plant and
// copy cache entries under the cache lock, and call handlers directly.
struct UsyncTestPeer {
  // The handlers of the own device list and of names, which only the client calls.
  static void OwnDevices(Client& c, const base::Context& ctx, const JID& from, const Node& devices) {
    c.users_->HandleOwnDevices(ctx, from, devices);
  }
  static void PushName(Client& c, const base::Context& ctx, const JID& user, const JID& user_alt,
                       const std::optional<types::MessageInfo>& info, const std::string& name) {
    c.updatePushName(ctx, user, user_alt, info, name);
  }
  static void BusinessName(Client& c, const base::Context& ctx, const JID& user, const JID& user_alt,
                           const std::optional<types::MessageInfo>& info, const std::string& name) {
    c.updateBusinessName(ctx, user, user_alt, info, name);
  }
  static void HistoricalPushNames(Client& c, const base::Context& ctx, const std::vector<HistoricalPushName>& names) {
    c.handleHistoricalPushNames(ctx, names);
  }
  // Wraps f so that a test's function sees just the request; the context is dropped.
  static void SetSeam(Client& c, std::function<base::Result<Node>(const IqRequest&)> f) {
    c.users_->query_hook_ = [f = std::move(f)](const base::Context&, const IqRequest& q) { return f(q); };
  }
  // Returns a copy made under the lock, so a test can keep it and compare it with a later one. It
  // holds the device lists without their hashes, in an ordered map that compares with ==.
  static std::map<JID, std::vector<JID>> Cache(Client& c) {
    UserQueries& u = *c.users_;
    base::MutexLock g(u.cache_lock_);
    std::map<JID, std::vector<JID>> out;
    for (const auto& [k, v] : u.cache_) out[k] = v.devices;
    return out;
  }
  static void SetCache(Client& c, const JID& user, std::vector<JID> devices) {
    UserQueries& u = *c.users_;
    base::MutexLock g(u.cache_lock_);
    // The hash has to be taken before the list is moved into the entry below; afterwards there
    // would be nothing left to hash.
    std::string hash = participantListHashV2(devices);
    u.cache_[user] = UserQueries::DeviceCacheEntry{std::move(devices), hash};
  }
  // Chooses the handler by the notification's type: fbid:devices goes to the Messenger handler,
  // anything else to the one for ordinary users.
  static void Notify(Client& c, const Node& n) {
    auto type = n.AttrGetter().OptionalString("type");
    if (type == "fbid:devices") {
      c.users_->HandleFBDeviceNotification(base::Context::Background(), n);
    } else {
      c.users_->HandleDeviceNotification(base::Context::Background(), n);
    }
  }
  // Calls the query builder itself, with an empty query, so that a test can choose the options,
  // including more than one of them.
  static base::Result<Node> Usync(Client& c, const std::vector<JID>& jids, const std::vector<UsyncOptions>& opts) {
    return c.users_->Usync(base::Context::Background(), jids, "query", "message", {}, opts);
  }
};

namespace usync_test {

constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";

// Throws the parser's message, so a mistyped address in a table ends the test with a reason.
JID J(std::string_view s) {
  auto j = types::ParseJID(s);
  if (!j) throw std::runtime_error(j.error().What());
  return *j;
}
binary::Bytes B(std::string_view s) { return binary::Bytes(s.begin(), s.end()); }
std::vector<JID> Js(std::initializer_list<const char*> texts) {
  std::vector<JID> out;
  for (const char* t : texts) out.push_back(J(t));
  return out;
}

// Without children the Content stays unset, so these leaves have the same shape as elements that
// carry nothing.
Node N(std::string tag, binary::Attrs attrs = {}, std::vector<Node> children = {}) {
  Node n{std::move(tag), std::move(attrs), {}};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}
// Wraps user entries as iq, usync, list, the path on which the client looks for them. With no
// entries the list element is still there but empty, which is a different case from a missing
// list.
Node Answer(std::vector<Node> entries) {
  return N("iq", {{"type", "result"}}, {N("usync", {}, {N("list", {}, std::move(entries))})});
}
// An empty type leaves the attribute out altogether, which lets a table describe a contact that
// says neither in nor out.
Node Contact(const std::string& type, const std::string& text) {
  binary::Attrs a;
  if (!type.empty()) a["type"] = type;
  return Node{"contact", std::move(a), B(text)};
}
// Device entries sit two levels down, in device-list inside devices. Messenger answers put them
// directly under devices and do not use this helper.
Node DeviceList(std::vector<Node> devices) { return N("devices", {}, {N("device-list", {}, std::move(devices))}); }
// The id is text, so that tests can also give ids that are out of range or not numbers.
Node Dev(std::string id, bool hosted = false) {
  binary::Attrs a{{"id", id}};
  if (hosted) a["is_hosted"] = "true";
  return N("device", std::move(a));
}

// An empty name leaves the field unset, which gives a certificate that parses but names nobody.
// The signature is filler of 64 equal letters.
std::string Cert(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_serial(7);
  if (!name.empty()) d.set_verifiedname(name);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  c.set_details(d.SerializeAsString());
  c.set_signature(std::string(64, 's'));
  return c.SerializeAsString();
}
// Takes raw bytes instead of a name, so a test can also pass bytes that do not parse as a
// certificate.
Node Business(const std::string& cert_bytes) {
  return N("business", {}, {Node{"verified_name", {{"v", "2"}, {"verified_level", "high"}}, B(cert_bytes)}});
}

// The query's usync element, with the sid it got.
const Node& UsyncOf(const IqRequest& q) { return q.Content.AsNodes()->front(); }

Node WantUsync(const IqRequest& q, std::string mode, std::string context, std::vector<Node> query,
               std::vector<Node> users) {
  // The sid is new for each query and cannot be predicted, so it is copied from the caught
  // request. The rest of the element is compared with fixed values.
  std::string sid = UsyncOf(q).AttrGetter().OptionalString("sid");
  return N("usync", {{"sid", sid}, {"mode", mode}, {"last", "true"}, {"index", "0"}, {"context", context}},
           {N("query", {}, std::move(query)), N("list", {}, std::move(users))});
}

// The client is never connected: its requests end in the scripted function, its log goes to a sink
// whose lines can be counted, and its database lies in a temporary directory.
class UsyncUnitTest : public ::testing::Test {
 protected:
  sqlstore::testutil::TempDir dir;
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Client> client;
  clienttest::Collected<IqRequest> sent_;
  clienttest::Collected<Event> evts_;
  // Guards the queue that Script fills and the request function empties.
  base::Mutex answers_mu_;
  std::deque<base::Result<Node>> answers_ GUARDED_BY(answers_mu_);

  // Can be called again within a test, after client.reset(), to get a client with an empty cache.
  // The database, the log sink and the requests collected so far carry on, so what an earlier
  // client stored is still there.
  void SetUp() override {
    ClientOptions o;
    o.Clock = std::make_shared<ManualClock>();
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    client = Client::NewClient(linked.device, o);
    UsyncTestPeer::SetSeam(*client, [this](const IqRequest& q) -> base::Result<Node> {
      // Recorded before an answer is looked for, so requests that fail are counted as well.
      sent_.Add(q);
      base::MutexLock g(answers_mu_);
      // A request nobody scripted fails at once, so an unexpected query shows up as an error in
      // the test.
      if (answers_.empty()) return base::Fail("no answer scripted");
      auto a = std::move(answers_.front());
      answers_.pop_front();
      return a;
    });
    client->AddEventHandler([this](const Event& e) { evts_.Add(e); });
  }
  // Takes a Result, so a failed request is scripted the same way as an answer.
  void Script(base::Result<Node> a) {
    base::MutexLock g(answers_mu_);
    answers_.push_back(std::move(a));
  }
  // The queries sent so far, in order.
  std::vector<IqRequest> Sent() { return sent_.Snapshot(); }
  // Gives a zero address when no mapping is stored; its text is "", which the tables use for
  // "none".
  JID StoredLID(const JID& pn) { return *linked.device->LIDs()->GetLIDForPN({}, pn); }
  // Counts lines that contain the text, so a test can require that a warning came exactly once.
  size_t Logged(std::string_view needle) const {
    auto lines = sink->Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
};

TEST_F(UsyncUnitTest, QueriesSendTheirExactTrees) {
  // The three outcomes of a token look-up: 911111 has a token, 912222 fails and the others have
  // none. None of them may stop the query; the tctoken child appears for 911111 alone.
  ClientSeam::Options(*client).TCTokenLookup = [](const base::Context&,
                                                  const JID& j) -> base::Result<std::optional<std::string>> {
    if (j.User == "911111") return std::string("tok-1");
    if (j.User == "912222") return base::Fail("db locked");
    return std::optional<std::string>();
  };
  // An empty list will do, since these three calls are judged by the requests they send and their
  // results are ignored.
  Script(Answer({}));
  (void)client->IsOnWhatsApp({}, {"+911111"});
  Script(Answer({}));
  (void)client->GetUserInfo(
      {}, Js({"911111:4@s.whatsapp.net", "912222@s.whatsapp.net", "77@lid", "13135550002@s.whatsapp.net"}));
  Script(Answer({}));
  (void)client->GetUserDevices({}, Js({"913333@s.whatsapp.net"}));
  ASSERT_EQ(Sent().size(), 3u);
  for (const auto& q : Sent()) {
    EXPECT_EQ(q.Namespace, "usync");
    EXPECT_EQ(q.Type, "get");
    EXPECT_EQ(q.To, types::ServerJID());
  }
  // Sent() returns a copy and UsyncOf a reference into it, which is valid just until the end of
  // the statement. That is why it is used in place and not kept in a variable.
  EXPECT_EQ(UsyncOf(Sent()[0]),
            WantUsync(Sent()[0], "query", "interactive",
                      {N("contact", {{"addressing_mode", "lid"}}), N("business", {}, {N("verified_name")}),
                       N("disappearing_mode"), N("username")},
                      {N("user", {}, {Node{"contact", {}, B("+911111@c.us")}})}));
  // The device part is dropped: 911111:4 is asked for as 911111. The number 13135550002 gets a bot
  // child even though its address is on s.whatsapp.net.
  EXPECT_EQ(UsyncOf(Sent()[1]),
            WantUsync(Sent()[1], "full", "background",
                      {N("business", {}, {N("verified_name")}), N("status"), N("picture"),
                       N("devices", {{"version", "2"}}), N("lid")},
                      {N("user", {{"jid", J("911111@s.whatsapp.net")}}, {Node{"tctoken", {}, B("tok-1")}}),
                       N("user", {{"jid", J("912222@s.whatsapp.net")}}), N("user", {{"jid", J("77@lid")}}),
                       N("user", {{"jid", J("13135550002@s.whatsapp.net")}}, {N("bot", {}, {N("profile")})})}));
  // The failed look-up leaves 912222 in the query without a token and is reported once.
  EXPECT_EQ(Logged("Failed to get privacy token for usync status query to 912222@s.whatsapp.net: db locked"), 1u);
  EXPECT_EQ(UsyncOf(Sent()[2]), WantUsync(Sent()[2], "query", "message", {N("devices", {{"version", "2"}})},
                                          {N("user", {{"jid", J("913333@s.whatsapp.net")}})}));
  // Each query has a fresh sid from the request counter.
  EXPECT_NE(UsyncOf(Sent()[0]).AttrGetter().OptionalString("sid"),
            UsyncOf(Sent()[1]).AttrGetter().OptionalString("sid"));

  // A bot's persona comes from the last matching entry; bad servers and options fail unsent.
  Script(Answer({}));
  ASSERT_TRUE(UsyncTestPeer::Usync(
      *client, Js({"13135550002@s.whatsapp.net"}),
      {UsyncOptions{{{J("13135550002@bot"), "p1"}, {J("13135550002:2@lid"), "p2"}, {J("9@bot"), "p3"}}}}));
  // The first two entries share the user 13135550002, whatever their server or device, so both
  // match and p2 replaces p1. The entry for 9@bot belongs to another user.
  EXPECT_EQ(
      UsyncOf(Sent()[3]).GetChildByTag("list", "user", "bot", "profile").AttrGetter().OptionalString("persona_id"),
      "p2");
  // A group address cannot be asked about. It fails the whole call before a request is made.
  auto bad = client->GetUserDevices({}, Js({"123-456@g.us"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unknown user server 'g.us'");
  // The options are counted and not looked into: two empty ones are already too many.
  auto two = UsyncTestPeer::Usync(*client, Js({"1@s.whatsapp.net"}), {UsyncOptions{}, UsyncOptions{}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(), "only one extra parameter may be provided to usync()");
  // Four requests were sent before the two refused calls, and there are still four.
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(UsyncUnitTest, IsOnWhatsAppAnswers) {
  // What one answered number must look like. An empty pn means that the answer gave no pn_jid.
  struct Want {
    std::string query;
    std::string jid;
    bool in;
    std::string pn;
  };
  struct Case {
    const char* name;
    std::vector<std::string> phones;
    base::Result<Node> answer;
    std::vector<Want> want;
    std::string err;  // "" none, "retry" ErrNoDefiniteAnswer, else the exact text
    std::vector<std::pair<std::string, std::string>> mappings;  // pn -> lid ("" none)
  };
  std::vector<Case> cases;
  // The mapping is stored because pn_jid is the very number that was asked about.
  cases.push_back({"in with its LID",
                   {"+911001"},
                   Answer({N("user", {{"jid", J("5001@lid")}, {"pn_jid", J("911001@s.whatsapp.net")}},
                             {Contact("in", "+911001@c.us")})}),
                   {{"+911001", "5001@lid", true, "911001@s.whatsapp.net"}},
                   "",
                   {{"911001@s.whatsapp.net", "5001@lid"}}});
  // "out" is a successful answer with IsIn false. PhoneNumber stays empty even though jid is a
  // phone-number address, because it is filled from pn_jid.
  cases.push_back({"out is a definite no",
                   {"+911002"},
                   Answer({N("user", {{"jid", J("911002@s.whatsapp.net")}}, {Contact("out", "+911002@c.us")})}),
                   {{"+911002", "911002@s.whatsapp.net", false, ""}},
                   "",
                   {}});
  // Without a jid attribute the result takes its JID from pn_jid. The contact text matches the
  // asked number with or without "@c.us". No LID was given, so there is nothing to map.
  cases.push_back({"only pn_jid, text without suffix",
                   {"+911003"},
                   Answer({N("user", {{"pn_jid", J("911003@s.whatsapp.net")}}, {Contact("in", "+911003")})}),
                   {{"+911003", "911003@s.whatsapp.net", true, "911003@s.whatsapp.net"}},
                   "",
                   {{"911003@s.whatsapp.net", ""}}});
  cases.push_back({"empty list", {"+911004"}, Answer({}), {}, "retry", {}});
  // The call fails because 911006 is open, yet the answer for 911005 still reaches the caller
  // through the answered list.
  cases.push_back({"second number missing",
                   {"+911005", "+911006"},
                   Answer({N("user", {{"jid", J("911005@s.whatsapp.net")}}, {Contact("in", "+911005@c.us")})}),
                   {{"+911005", "911005@s.whatsapp.net", true, ""}},
                   "retry",
                   {}});
  cases.push_back({"entry without contact",
                   {"+911007"},
                   Answer({N("user", {{"jid", J("911007@s.whatsapp.net")}})}),
                   {},
                   "retry",
                   {}});
  cases.push_back({"contact without type",
                   {"+911008"},
                   Answer({N("user", {{"jid", J("911008@s.whatsapp.net")}}, {Contact("", "+911008@c.us")})}),
                   {},
                   "retry",
                   {}});
  Node err_contact = Contact("in", "+911009@c.us");
  // Replaces the number text with an error child and keeps type "in", so the entry must be refused
  // for the error although its type alone looks like a yes.
  err_contact.Content = std::vector<Node>{N("error", {{"code", "500"}})};
  cases.push_back({"error entry",
                   {"+911009"},
                   Answer({N("user", {{"jid", J("911009@s.whatsapp.net")}}, {err_contact})}),
                   {},
                   "retry",
                   {}});
  // The foreign entry comes first and must neither appear in the result nor leave a mapping. The
  // asked number behind it is still found.
  cases.push_back({"a number nobody asked about",
                   {"+911010"},
                   Answer({N("user", {{"jid", J("5099@lid")}, {"pn_jid", J("919999@s.whatsapp.net")}},
                             {Contact("in", "+919999@c.us")}),
                           N("user", {{"jid", J("911010@s.whatsapp.net")}}, {Contact("out", "+911010@c.us")})}),
                   {{"+911010", "911010@s.whatsapp.net", false, ""}},
                   "",
                   {{"919999@s.whatsapp.net", ""}}});
  // The contact text is the asked number but pn_jid names another one. The result passes that
  // number on as given, but the pair is not stored, since it would map a number nobody asked
  // about.
  cases.push_back({"a mapping for another number",
                   {"+911011"},
                   Answer({N("user", {{"jid", J("5011@lid")}, {"pn_jid", J("919998@s.whatsapp.net")}},
                             {Contact("in", "+911011@c.us")})}),
                   {{"+911011", "5011@lid", true, "919998@s.whatsapp.net"}},
                   "",
                   {{"919998@s.whatsapp.net", ""}}});
  // The first entry has good contents under the wrong tag; the second has the right tag but
  // neither jid nor pn_jid. Both are skipped, which leaves the number without an answer.
  cases.push_back({"entries that are not users or carry no address",
                   {"+911012"},
                   Answer({N("other", {{"jid", J("911012@s.whatsapp.net")}}, {Contact("in", "+911012@c.us")}),
                           N("user", {}, {Contact("in", "+911012@c.us")})}),
                   {},
                   "retry",
                   {}});
  // A server error passes through the query with a prefix in front of its own text, and it is not
  // turned into ErrNoDefiniteAnswer.
  IQError iqe;
  iqe.Code = 500;
  iqe.Text = "internal-server-error";
  cases.push_back({"error answer",
                   {"+911013"},
                   base::Fail(iqe.AsError()),
                   {},
                   "failed to send usync query: info query returned status 500: internal-server-error",
                   {}});
  // The usync element is there but has no list. That is a malformed answer with its own error,
  // unlike the empty list above, which asks for a retry.
  cases.push_back({"answer without its list",
                   {"+911014"},
                   N("iq", {{"type", "result"}}, {N("usync")}),
                   {},
                   "missing <list> element in response to usync query",
                   {}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.answer);
    std::vector<types::IsOnWhatsAppResponse> answered;
    // The third argument receives the numbers that did get an answer, and it is filled even when
    // the call itself returns an error.
    auto r = client->IsOnWhatsApp({}, c.phones, &answered);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      if (c.err == "retry") {
        EXPECT_TRUE(r.error().Is(ErrNoDefiniteAnswer)) << r.error().What();
      } else {
        EXPECT_EQ(r.error().What(), c.err);
      }
    }
    // Checked for failed calls too. The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(answered.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(answered[i].Query, c.want[i].query);
      EXPECT_EQ(answered[i].JID.String(), c.want[i].jid);
      EXPECT_EQ(answered[i].IsIn, c.want[i].in);
      EXPECT_EQ(answered[i].PhoneNumber.String(), c.want[i].pn);
    }
    if (r) {
      EXPECT_EQ(r->size(), answered.size());
    }
    // The cases share one database. Their numbers differ, so a mapping stored by one case cannot
    // satisfy or spoil another.
    for (const auto& [pn, lid] : c.mappings) EXPECT_EQ(StoredLID(J(pn)).String(), lid) << pn;
  }
}

TEST_F(UsyncUnitTest, GetUserInfoAnswers) {
  // Planted so that the nameless certificate for this user has an older name it must not wipe out.
  ASSERT_TRUE(linked.device->Contacts()->PutBusinessName({}, J("912002@s.whatsapp.net"), "Old Two"));
  // Five entries: one complete, one with a certificate without a name, one with bytes that are no
  // certificate, one for a user nobody asked about, and one whose jid is plain text and not an
  // address.
  Script(Answer({
      N("user", {{"jid", J("912001@s.whatsapp.net")}},
        {Business(Cert("Shop One")), Node{"status", {}, B("open daily")}, N("picture", {{"id", "pic-1"}}),
         DeviceList({Dev("0"), Dev("3", true), Dev("70000"), Dev("x"), N("other", {{"id", "4"}})}),
         N("lid", {{"val", J("6001@lid")}})}),
      N("user", {{"jid", J("912002@s.whatsapp.net")}}, {Business(Cert(""))}),
      N("user", {{"jid", J("912003@s.whatsapp.net")}}, {Business("not a certificate")}),
      N("user", {{"jid", J("919999@s.whatsapp.net")}}, {N("lid", {{"val", J("6999@lid")}})}),
      N("user", {{"jid", "no-jid"}}),
  }));
  auto r = client->GetUserInfo({}, Js({"912001@s.whatsapp.net", "912002@s.whatsapp.net", "912003@s.whatsapp.net"}));
  ASSERT_TRUE(r) << r.error().What();
  // The three asked users; the foreign entry and the one without a usable address are gone.
  ASSERT_EQ(r->size(), 3u);
  const auto& one = r->at(J("912001@s.whatsapp.net"));
  ASSERT_TRUE(one.VerifiedName);
  EXPECT_EQ(one.VerifiedName->Details->verifiedname(), "Shop One");
  EXPECT_EQ(one.VerifiedName->VerifiedLevel, "high");
  // The version arrives as the text attribute v="2" and is turned into a number.
  EXPECT_EQ(one.VerifiedName->Version, 2);
  EXPECT_EQ(one.Status, "open daily");
  EXPECT_EQ(one.PictureID, "pic-1");
  // Device 70000 does not fit 16 bits and is skipped rather than wrapped to 4464.
  EXPECT_EQ(one.Devices, Js({"912001@s.whatsapp.net", "912001:3@hosted"}));
  EXPECT_EQ(one.LID, J("6001@lid"));
  // The lid child is stored as the mapping of the asked user, besides being returned in the
  // result.
  EXPECT_EQ(StoredLID(J("912001@s.whatsapp.net")), J("6001@lid"));
  // The third party's LID is not stored.
  EXPECT_TRUE(StoredLID(J("919999@s.whatsapp.net")).IsZero());

  auto contacts = linked.device->Contacts();
  EXPECT_EQ(contacts->GetContact({}, J("912001@s.whatsapp.net"))->BusinessName, "Shop One");
  // The name is stored under the LID as well, so a contact look-up by either address finds it.
  EXPECT_EQ(contacts->GetContact({}, J("6001@lid"))->BusinessName, "Shop One");
  // A certificate without a name leaves the stored name.
  EXPECT_TRUE(r->at(J("912002@s.whatsapp.net")).VerifiedName);
  EXPECT_EQ(contacts->GetContact({}, J("912002@s.whatsapp.net"))->BusinessName, "Old Two");
  // An unreadable certificate costs this user the verified name and nothing more: the entry is in
  // the result and the call succeeds.
  EXPECT_FALSE(r->at(J("912003@s.whatsapp.net")).VerifiedName);
  EXPECT_EQ(Logged("Failed to parse 912003@s.whatsapp.net's verified name details"), 1u);
  auto evts = evts_.Snapshot();
  // One event for one changed name. The nameless and the unreadable certificate raise none.
  ASSERT_EQ(evts.size(), 1u);
  const auto* bn = evts[0].As<events::BusinessName>();
  ASSERT_TRUE(bn);
  EXPECT_EQ(bn->JID, J("912001@s.whatsapp.net"));
  EXPECT_EQ(bn->NewBusinessName, "Shop One");

  // Its failure comes unchanged.
  Script(base::Fail("boom"));
  auto f = client->GetUserInfo({}, Js({"912001@s.whatsapp.net"}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().What(), "failed to send usync query: boom");
}

TEST_F(UsyncUnitTest, GetUserDevicesUsesTheCache) {
  // Stored in advance, so that an entry under 7003@lid can be recognised as the answer for 913003,
  // who is asked about by phone number.
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping({}, J("7003@lid"), J("913003@s.whatsapp.net")));
  // The answer to the first request, which covers the ordinary users. The last two entries belong
  // to users nobody asked about, one by phone number and one by LID.
  Script(Answer({
      N("user", {{"jid", J("913001@s.whatsapp.net")}}, {DeviceList({Dev("0"), Dev("2")})}),
      N("user", {{"jid", J("913002@s.whatsapp.net")}}, {N("devices")}),
      N("user", {{"jid", J("7003@lid")}}, {DeviceList({Dev("0")})}),
      N("user", {{"jid", J("919999@s.whatsapp.net")}}, {DeviceList({Dev("0"), Dev("9")})}),
      N("user", {{"jid", J("7999@lid")}}, {DeviceList({Dev("1")})}),
  }));
  // The answer to the second request, for Messenger users. It comes from the fbid:devices query,
  // has no usync element, and holds 101@msgr as a stranger.
  Script(N("iq", {{"type", "result"}},
           {N("users", {},
              {N("user", {{"jid", J("100@msgr")}}, {N("devices", {{"dhash", "h1"}}, {Dev("0"), Dev("1")})}),
               N("user", {{"jid", J("101@msgr")}}, {N("devices", {{"dhash", "h2"}}, {Dev("4")})})})}));
  auto asked = Js(
      {"913001@s.whatsapp.net", "867051314767696@bot", "913002@s.whatsapp.net", "913003@s.whatsapp.net", "100@msgr"});
  auto r = client->GetUserDevices({}, asked);
  ASSERT_TRUE(r) << r.error().What();
  // Bots first (in the callers' order), then the queried users, then Messenger users;
  // the third parties' devices are neither returned nor cached.
  EXPECT_EQ(*r, Js({"867051314767696@bot", "913001@s.whatsapp.net", "913001:2@s.whatsapp.net", "7003@lid", "100@msgr",
                    "100:1@msgr"}));
  // Five addresses cost two requests, one for the ordinary users and one for the Messenger user.
  // The bot is returned as it was given, without a query.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].Namespace, "fbid:devices");
  EXPECT_EQ(Sent()[1].Content.AsNodes()->front(), N("users", {}, {N("user", {{"jid", J("100@msgr")}})}));
  auto cache = UsyncTestPeer::Cache(*client);
  EXPECT_FALSE(cache.contains(J("919999@s.whatsapp.net")));
  EXPECT_FALSE(cache.contains(J("7999@lid")));
  EXPECT_FALSE(cache.contains(J("101@msgr")));
  // A user without a device list is cached with an empty one. Such an entry does not count as
  // known, so the next call asks for this user again.
  EXPECT_TRUE(cache.at(J("913002@s.whatsapp.net")).empty());

  // Again: cached users cost nothing; the empty entry and the LID-keyed one query again.
  Script(Answer({N("user", {{"jid", J("913002@s.whatsapp.net")}}, {DeviceList({Dev("0")})})}));
  auto again = client->GetUserDevices({}, Js({"913001@s.whatsapp.net", "100@msgr", "913002@s.whatsapp.net"}));
  ASSERT_TRUE(again) << again.error().What();
  // Cached users come first, in the order they were asked for, and the queried user follows.
  EXPECT_EQ(*again, Js({"913001@s.whatsapp.net", "913001:2@s.whatsapp.net", "100@msgr", "100:1@msgr",
                        "913002@s.whatsapp.net"}));
  ASSERT_EQ(Sent().size(), 3u);
  // The two cached users are left out of the request, so its list names 913002 alone.
  EXPECT_EQ(UsyncOf(Sent()[2]).GetChildByTag("list").GetChildren().size(), 1u);

  // A failed query leaves the cache as it was.
  Script(base::Fail("boom"));
  // One user is cached and the other is not. The failed query fails the whole call, so the caller
  // never takes the cached half for the full list.
  auto f = client->GetUserDevices({}, Js({"913001@s.whatsapp.net", "913009@s.whatsapp.net"}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().What(), "failed to send usync query: boom");
  // The second call refilled the entry of 913002, which existed already, so the number of entries
  // is still that of the first copy.
  EXPECT_EQ(UsyncTestPeer::Cache(*client).size(), cache.size());
}

TEST_F(UsyncUnitTest, MessengerUsersAreAskedFifteenAtATime) {
  std::vector<JID> users;
  users.reserve(31);
  // The 31 users need three requests, of 15, 15 and 1.
  for (int i = 0; i < 31; i++) users.push_back(J(std::to_string(200 + i) + "@msgr"));
  // Builds the Messenger answer for one chunk, with a single device 0 for each user, so the number
  // of devices equals the number of users.
  auto answer = [](const std::vector<JID>& chunk) {
    std::vector<Node> entries;
    entries.reserve(chunk.size());
    for (const auto& u : chunk)
      entries.push_back(N("user", {{"jid", u}}, {N("devices", {{"dhash", "h"}}, {Dev("0")})}));
    return N("iq", {{"type", "result"}}, {N("users", {}, std::move(entries))});
  };
  Script(answer({users.begin(), users.begin() + 15}));
  // The second chunk fails. The call stops there, and the third request is not sent.
  Script(base::Fail("boom"));
  auto r = client->GetUserDevices({}, users);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send usync query: boom");
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].Content.AsNodes()->front().GetChildren().size(), 15u);
  // The first chunk was cached as soon as it was answered, so the failure of the second does not
  // throw it away.
  EXPECT_EQ(UsyncTestPeer::Cache(*client).size(), 15u);

  // Users 0 to 14 are cached now. The remaining 16 are asked for in chunks of 15 and 1, and the
  // scripts are cut to match.
  Script(answer({users.begin() + 15, users.begin() + 30}));
  Script(answer({users.begin() + 30, users.end()}));
  auto ok = client->GetUserDevices({}, users);
  ASSERT_TRUE(ok) << ok.error().What();
  // The 15 cached devices and the 16 fetched ones together.
  EXPECT_EQ(ok->size(), 31u);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[2].Content.AsNodes()->front().GetChildren().size(), 15u);
  EXPECT_EQ(Sent()[3].Content.AsNodes()->front().GetChildren().size(), 1u);

  // An answer without the users element is an error of its own and is not taken for a user without
  // devices.
  Script(N("iq", {{"type", "result"}}));
  auto missing = client->GetUserDevices({}, Js({"299@msgr"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "missing <users> element in response to fbid devices query");
}

TEST(ParticipantListHash, MatchesItsDefinition) {
  // sha256("") starts e3 b0 c4 42 98 fc; sha256 of the sorted device texts likewise.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
  // The two calls give the same devices in opposite order. The hash must agree, since it is taken
  // over the sorted texts.
  auto h1 = participantListHashV2(Js({"1:2@s.whatsapp.net", "1@s.whatsapp.net"}));
  EXPECT_EQ(h1, participantListHashV2(Js({"1@s.whatsapp.net", "1:2@s.whatsapp.net"})));
  auto digest = base::Sha256("1.0:0@s.whatsapp.net1.0:2@s.whatsapp.net");
  // Six bytes make exactly eight base64 characters without padding. With the prefix "2:" that
  // gives the ten characters checked below.
  std::string b64 = base::Base64Encode(digest.substr(0, 6));
  EXPECT_EQ(h1, "2:" + b64);
  EXPECT_EQ(h1.size(), 10u);

  // The element must be called devices. Under another tag the list is ignored, even though its
  // contents are valid.
  EXPECT_TRUE(parseDeviceList(J("1@lid"), N("other", {}, {N("device-list", {}, {Dev("0")})})).empty());
  // A hosted device of a LID user goes to hosted.lid, where one of a phone-number user goes to
  // hosted. The device without an id is skipped.
  EXPECT_EQ(parseDeviceList(J("1@lid"), DeviceList({Dev("0"), Dev("3", true), N("device")})),
            Js({"1@lid", "1:3@hosted.lid"}));
  // Content that is text and not bytes gives a success without a name: the star takes the optional
  // out of the result, and the optional is empty.
  EXPECT_FALSE(*parseVerifiedNameContent(Node{"verified_name", {}, "text, not bytes"}));
}

// ---- Device notifications ----

Node DevNotif(const std::string& from, std::optional<std::string> lid, std::vector<Node> changes) {
  binary::Attrs a{{"type", "devices"}, {"from", J(from)}};
  // The lid attribute is set just when a case gives one; it names the user's other identity, whose
  // cached list can change along with this one.
  if (lid) a["lid"] = J(*lid);
  return N("notification", std::move(a), std::move(changes));
}
// One change with its device. The device's LID and the hash of the LID list are separate
// arguments, so that a case can give the first without the second.
Node Change(std::string tag, const std::string& device, std::string hash, std::optional<std::string> device_lid = {},
            const std::string& lid_hash = "") {
  binary::Attrs d{{"jid", J(device)}};
  if (device_lid) d["lid"] = J(*device_lid);
  binary::Attrs c{{"device_hash", hash}};
  if (!lid_hash.empty()) c["device_lid_hash"] = lid_hash;
  return N(std::move(tag), std::move(c), {N("device", std::move(d))});
}
std::string H(std::initializer_list<const char*> devices) { return participantListHashV2(Js(devices)); }

TEST_F(UsyncUnitTest, DeviceNotificationsKeepTheCacheInStep) {
  using Cache = std::map<JID, std::vector<JID>>;
  // Before and after are whole caches, so an entry missing from after must have been dropped and
  // an entry nobody expected fails the case.
  struct Case {
    const char* name;
    Cache before;
    Node notification;
    Cache after;
  };
  const char* pn = "914001@s.whatsapp.net";
  const char* pn1 = "914001:1@s.whatsapp.net";
  const char* pn3 = "914001:3@s.whatsapp.net";
  const char* lid = "8001@lid";
  // The hash in a change describes the list after the change. With devices 0 and 1 cached, adding
  // 3 is kept when the hash covers 0, 1 and 3; with another hash the entry is dropped, and the
  // next send asks again. An update alone also drops the entry, but an update followed by a
  // matching add keeps the new list. The lists by phone number and by LID are judged separately,
  // each by its own hash.
  std::vector<Case> cases = {
      {"no cached list", {}, DevNotif(pn, lid, {Change("add", pn3, H({pn, pn3}))}), {}},
      {"add with the matching hash",
       {{J(pn), Js({pn, pn1})}},
       DevNotif(pn, std::nullopt, {Change("add", pn3, H({pn, pn1, pn3}))}),
       {{J(pn), Js({pn, pn1, pn3})}}},
      {"add with another hash",
       {{J(pn), Js({pn, pn1})}},
       DevNotif(pn, std::nullopt, {Change("add", pn3, "2:AAAAAAAA")}),
       {}},
      {"remove of an uncached device",
       {{J(pn), Js({pn, pn1})}},
       DevNotif(pn, std::nullopt, {Change("remove", pn3, H({pn, pn1}))}),
       {{J(pn), Js({pn, pn1})}}},
      {"remove",
       {{J(pn), Js({pn, pn1})}},
       DevNotif(pn, std::nullopt, {Change("remove", pn1, H({pn}))}),
       {{J(pn), Js({pn})}}},
      {"update then a matching add",
       {{J(pn), Js({pn, pn1})}},
       DevNotif(pn, std::nullopt, {Change("update", pn, "x"), Change("add", pn3, H({pn, pn1, pn3}))}),
       {{J(pn), Js({pn, pn1, pn3})}}},
      {"update alone",
       {{J(pn), Js({pn})}, {J(lid), Js({lid})}},
       DevNotif(pn, lid, {Change("update", pn, "x")}),
       {{J(lid), Js({lid})}}},
      {"device LID without its hash leaves the LID entry",
       {{J(pn), Js({pn})}, {J(lid), Js({lid})}},
       DevNotif(pn, lid, {Change("add", pn3, H({pn, pn3}), "8001:3@lid")}),
       {{J(pn), Js({pn, pn3})}, {J(lid), Js({lid})}}},
      {"uncached LID list made by a matching add",
       {{J(pn), Js({pn})}},
       DevNotif(pn, lid, {Change("add", pn3, H({pn, pn3}), "8001:3@lid", H({"8001:3@lid"}))}),
       {{J(pn), Js({pn, pn3})}, {J(lid), Js({"8001:3@lid"})}}},
      {"LID hash mismatch drops the LID entry only",
       {{J(pn), Js({pn})}, {J(lid), Js({lid})}},
       DevNotif(pn, lid, {Change("add", pn3, H({pn, pn3}), "8001:3@lid", "2:AAAAAAAA")}),
       {{J(pn), Js({pn, pn3})}}},
      {"unknown change",
       {{J(pn), Js({pn})}},
       DevNotif(pn, std::nullopt, {Change("rename", pn3, "x")}),
       {{J(pn), Js({pn})}}},
      {"Messenger list replaces the entry",
       {{J("300@msgr"), Js({"300@msgr"})}},
       N("notification", {{"type", "fbid:devices"}, {"from", J("300@msgr")}},
         {N("devices", {{"dhash", "d1"}}, {Dev("0"), Dev("5"), Dev("99999")})}),
       {{J("300@msgr"), Js({"300@msgr", "300:5@msgr"})}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case.
    client.reset();
    SetUp();
    // Planting goes through SetCache, so the entry gets the hash that belongs to its list.
    for (const auto& [k, v] : c.before) UsyncTestPeer::SetCache(*client, k, v);
    UsyncTestPeer::Notify(*client, c.notification);
    EXPECT_EQ(UsyncTestPeer::Cache(*client), c.after);
  }
  // The notification's LID mapping is stored even without a cached list.
  EXPECT_EQ(StoredLID(J(pn)), J(lid));
}

TEST_F(UsyncUnitTest, OwnDeviceListsFillBothIdentities) {
  // The own account is 1234567:5 by phone number and now 9000:5 by LID. A list that arrives for
  // one must fill both.
  linked.device->SetLID(J("9000:5@lid"));
  auto devices = [](std::vector<Node> list, std::string dhash) {
    return N("devices", {{"dhash", dhash}}, std::move(list));
  };
  // Own devices carry full addresses in jid, where the other device lists carry an id.
  auto d = [](const char* jid) { return N("device", {{"jid", J(jid)}}); };
  // Sent from the own LID: the LID list under the LID, the same devices by phone number.
  UsyncTestPeer::OwnDevices(
      *client, {}, J("9000@lid"),
      devices({d("9000@lid"), d("9000:5@lid"), N("device"), N("key-index-list")}, H({"9000@lid", "9000:5@lid"})));
  auto cache = UsyncTestPeer::Cache(*client);
  // The device without a jid and the key-index-list element are skipped. The hash covers the two
  // real devices, so the list is accepted.
  EXPECT_EQ(cache.at(J("9000@lid")), Js({"9000@lid", "9000:5@lid"}));
  // Derived from the LID list: the user is exchanged for the own phone number and the device
  // numbers 0 and 5 are kept.
  EXPECT_EQ(cache.at(J("1234567@s.whatsapp.net")), Js({"1234567@s.whatsapp.net", "1234567:5@s.whatsapp.net"}));

  // From a stranger nothing changes; a hash that does not match drops both.
  UsyncTestPeer::OwnDevices(*client, {}, J("555@s.whatsapp.net"),
                            devices({d("555@s.whatsapp.net")}, H({"555@s.whatsapp.net"})));
  // Compares the whole cache: the list had a matching hash, so it was refused for its sender
  // alone.
  EXPECT_EQ(UsyncTestPeer::Cache(*client), cache);
  EXPECT_EQ(Logged("Unexpected own device notification sender 555@s.whatsapp.net"), 1u);
  // The sender's address includes device 5 and still counts as the own account, so it is the hash
  // that decides here.
  UsyncTestPeer::OwnDevices(*client, {}, J("1234567:5@s.whatsapp.net"),
                            devices({d("1234567@s.whatsapp.net")}, "2:AAAAAAAA"));
  EXPECT_TRUE(UsyncTestPeer::Cache(*client).empty());
}

// ---- Names ----

TEST_F(UsyncUnitTest, PushAndBusinessNamesAreStoredByUserAndReported) {
  auto contacts = linked.device->Contacts();
  // Needed by the push names below, which come without a second address: this mapping is how their
  // LID is found.
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping({}, J("8500@lid"), J("915001@s.whatsapp.net")));
  UsyncTestPeer::PushName(*client, {}, J("915001:3@s.whatsapp.net"), {}, std::nullopt, "Asha");
  UsyncTestPeer::PushName(*client, {}, J("915001:3@s.whatsapp.net"), {}, std::nullopt, "Asha");  // unchanged: no event
  // Here the LID is passed in, and no mapping was stored for this user beforehand. Both addresses
  // carry device 7, which must not end up in the store.
  UsyncTestPeer::BusinessName(*client, {}, J("915002:7@s.whatsapp.net"), J("8502:7@lid"), std::nullopt, "Asha Traders");
  EXPECT_EQ(contacts->GetContact({}, J("915001@s.whatsapp.net"))->PushName, "Asha");
  EXPECT_EQ(contacts->GetContact({}, J("8500@lid"))->PushName, "Asha");
  EXPECT_EQ(contacts->GetContact({}, J("915002@s.whatsapp.net"))->BusinessName, "Asha Traders");
  EXPECT_EQ(contacts->GetContact({}, J("8502@lid"))->BusinessName, "Asha Traders");
  auto evts = evts_.Snapshot();
  // Three calls and two events, because the repeated push name changed nothing.
  ASSERT_EQ(evts.size(), 2u);
  const auto* pn = evts[0].As<events::PushName>();
  ASSERT_TRUE(pn);
  EXPECT_EQ(pn->JID, J("915001@s.whatsapp.net"));
  // The caller gave no second address, so this one comes from the stored mapping.
  EXPECT_EQ(pn->JIDAlt, J("8500@lid"));
  EXPECT_EQ(pn->OldPushName, "");
  EXPECT_EQ(pn->NewPushName, "Asha");
  const auto* bn = evts[1].As<events::BusinessName>();
  ASSERT_TRUE(bn);
  EXPECT_EQ(bn->JID, J("915002@s.whatsapp.net"));

  // Three names from the history: "-" counts as no name and is passed over, the address that does
  // not parse is logged and skipped, and the third is still stored, under the user without device
  // 2.
  UsyncTestPeer::HistoricalPushNames(
      *client, {},
      {{"915003@s.whatsapp.net", "-"}, {"not a jid:x:y@s.whatsapp.net", "Bad"}, {"915004:2@s.whatsapp.net", "Ravi"}});
  EXPECT_FALSE(contacts->GetContact({}, J("915003@s.whatsapp.net"))->Found);
  EXPECT_EQ(contacts->GetContact({}, J("915004@s.whatsapp.net"))->PushName, "Ravi");
  EXPECT_EQ(Logged("Failed to parse user ID 'not a jid:x:y@s.whatsapp.net' in push name history sync"), 1u);
  // Still the two events from above: names from the history are stored without reporting them.
  EXPECT_EQ(evts_.Size(), 2u);
}

}  // namespace usync_test
}  // namespace corvimbel
