/*
 * Plays the server side of group info queries and builds the stanzas a test pushes to a client.
 * Install hooks Answer into the fake server; a well-formed query is counted, held back if a test
 * asked for that, and answered from the table that Put and SetAnswer fill. One mutex guards the
 * table, the counts and the hold flag, and one condition variable serves both tests waiting for
 * queries and answers waiting for release. The free functions share no state and just assemble
 * nodes.
 */
#include "testing/fakewa/groups.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

namespace binary = corvimbel::binary;

// An unset optional field leaves out its attribute or child, so absent and empty stay distinct: no
// Description adds no child, while an empty one adds a description with an empty body. The size is
// counted from Participants and so includes entries that carry an error.
Node FakeGroup::ToNode() const {
  binary::Attrs a{{"id", ID},
                  {"subject", Subject},
                  {"s_t", std::to_string(SubjectTime)},
                  {"creation", std::to_string(Creation)},
                  {"size", std::to_string(Participants.size())}};
  if (Creator) a["creator"] = *Creator;
  if (!AddressingMode.empty()) a["addressing_mode"] = AddressingMode;
  std::vector<Node> children;
  for (const auto& p : Participants) {
    binary::Attrs pa{{"jid", p.Jid}};
    if (!p.Type.empty()) pa["type"] = p.Type;
    if (p.PhoneNumber) pa["phone_number"] = *p.PhoneNumber;
    if (p.Lid) pa["lid"] = *p.Lid;
    if (!p.DisplayName.empty()) pa["display_name"] = p.DisplayName;
    binary::Value content;
    // The add request is written only inside this branch: a participant with AddRequest set but
    // Error 0 goes out as an ordinary member without a child.
    if (p.Error != 0) {
      pa["error"] = std::to_string(p.Error);
      if (p.AddRequest) {
        content = std::vector<Node>{
            Node{"add_request",
                 {{"code", p.AddRequest->Code}, {"expiration", std::to_string(p.AddRequest->Expiration)}},
                 {}}};
      }
    }
    children.push_back(Node{"participant", std::move(pa), std::move(content)});
  }
  if (Description) {
    std::string body = *Description;
    // The description has no time field of its own and takes SubjectTime as its t.
    children.push_back(Node{"description",
                            {{"id", DescriptionID}, {"t", std::to_string(SubjectTime)}},
                            std::vector<Node>{Node{"body", {}, binary::Bytes(body.begin(), body.end())}}});
  }
  if (Announcement) children.push_back(Node{"announcement", {}, {}});
  if (Locked) children.push_back(Node{"locked", {}, {}});
  if (Ephemeral) children.push_back(Node{"ephemeral", {{"expiration", std::to_string(*Ephemeral)}}, {}});
  if (DefaultSubGroup) children.push_back(Node{"default_sub_group", {}, {}});
  if (ApprovalState) {
    children.push_back(
        Node{"membership_approval_mode", {}, std::vector<Node>{Node{"group_join", {{"state", *ApprovalState}}, {}}}});
  }
  if (MemberAddMode) {
    children.push_back(Node{"member_add_mode", {}, binary::Bytes(MemberAddMode->begin(), MemberAddMode->end())});
  }
  for (const auto& e : Extra) children.push_back(e);
  return Node{"group", std::move(a), children.empty() ? binary::Value() : binary::Value(std::move(children))};
}

void FakeGroups::Install(WAServer& server) {
  server.OnIQ("w:g2", "get", [this](Session&, const Node& iq) { return Answer(iq); });
}

void FakeGroups::Put(FakeGroup g, GroupAnswer answer) {
  base::MutexLock l(mu_);
  // The id is copied first because g is moved into the pair before the map reads its key; passing
  // g.ID would hand over a moved-from string.
  std::string id = g.ID;
  // Replaces a group already stored under this id but leaves its query count as it was.
  groups_.insert_or_assign(id, std::make_pair(std::move(g), answer));
}

void FakeGroups::SetAnswer(const std::string& id, GroupAnswer answer) {
  base::MutexLock l(mu_);
  // Throws std::out_of_range for a group that was never put.
  groups_.at(id).second = answer;
}

size_t FakeGroups::Queries(const std::string& id) const {
  base::MutexLock l(mu_);
  auto it = queries_.find(id);
  return it == queries_.end() ? 0 : it->second;
}

bool FakeGroups::WaitQueries(const std::string& id, size_t n, std::chrono::nanoseconds limit) const {
  base::MutexLock l(mu_);
  // The wait gives up the mutex while it sleeps, so Answer can get in and raise the count; false
  // means the limit passed first.
  return cv_.wait_for(l.Native(), limit, [&]() REQUIRES(mu_) {
    auto it = queries_.find(id);
    return it != queries_.end() && it->second >= n;
  });
}

void FakeGroups::Hold() {
  base::MutexLock l(mu_);
  held_ = true;
}

void FakeGroups::Release() {
  base::MutexLock l(mu_);
  held_ = false;
  cv_.notify_all();
}

std::optional<Node> FakeGroups::Answer(const Node& iq) {
  auto to = iq.Attrs.find("to");
  const JID* jid = to != iq.Attrs.end() ? to->second.AsJID() : nullptr;
  // A group info query is <query request="interactive"/> addressed to the group.
  const auto& children = iq.GetChildren();
  bool well_formed = jid && jid->Server == corvimbel::types::GroupServer && children.size() == 1 &&
                     children[0].Tag == "query" && children[0].AttrGetter().OptionalString("request") == "interactive";
  // Malformed queries leave here without being counted or held.
  if (!well_formed) return ErrorFor(iq, 400, "bad-request");
  base::MutexLock l(mu_);
  // Counting comes before the hold, so a test can call Hold, see the query arrive through
  // WaitQueries, change the table and then Release.
  queries_[jid->User]++;
  cv_.notify_all();
  // The hold ends after kWait even without a Release. The table is read only after this wait, so a
  // Put or SetAnswer made meanwhile decides the answer.
  cv_.wait_for(l.Native(), testenv::kWait, [&]() REQUIRES(mu_) { return !held_; });
  auto it = groups_.find(jid->User);
  if (it == groups_.end()) return ErrorFor(iq, 404, "item-not-found");
  Node answer = ResultFor(iq);
  answer.Attrs["from"] = *jid;
  switch (it->second.second) {
    case GroupAnswer::NotFound:
      return ErrorFor(iq, 404, "item-not-found");
    case GroupAnswer::Forbidden:
      return ErrorFor(iq, 403, "forbidden");
    case GroupAnswer::NoGroupChild:
      return answer;
    case GroupAnswer::Found:
      break;
  }
  answer.Content = std::vector<Node>{it->second.first.ToNode()};
  return answer;
}

Node ChangeParticipant(const JID& jid, std::optional<JID> other) {
  binary::Attrs a{{"jid", jid}};
  // The second address is of the opposite kind to jid: a HiddenUserServer jid gets phone_number,
  // and a jid on another server gets lid.
  if (other) a[jid.Server == corvimbel::types::HiddenUserServer ? "phone_number" : "lid"] = *other;
  return Node{"participant", std::move(a), {}};
}

Node GroupNotification(const std::string& id, const JID& group, std::vector<Node> children,
                       std::optional<JID> participant, int64_t t) {
  binary::Attrs a{{"id", id}, {"type", "w:gp2"}, {"from", group}, {"t", std::to_string(t)}};
  if (participant) a["participant"] = *participant;
  return Node{"notification", std::move(a), children.empty() ? binary::Value() : binary::Value(std::move(children))};
}

Node GroupCreateNotification(const std::string& id, const FakeGroup& g, const JID& adder,
                             const std::string& addressing_mode) {
  // No time is passed, so t is GroupNotification's default of 1700000000, whatever g.Creation
  // holds.
  Node n = GroupNotification(
      id, g.Address(),
      {Node{"create", {{"reason", "invite"}, {"type", "new"}, {"key", "key-1"}}, std::vector<Node>{g.ToNode()}}},
      adder);
  n.Attrs["notify"] = "Adder";
  if (!addressing_mode.empty()) n.Attrs["addressing_mode"] = addressing_mode;
  return n;
}

Node NewsletterLiveUpdate(const std::string& id, const JID& newsletter, std::vector<Node> messages,
                          bool wrap_messages) {
  binary::Attrs a{{"id", id}, {"type", "newsletter"}, {"from", newsletter}, {"t", "1700000100"}};
  std::vector<Node> live;
  // Without the wrapper the messages sit directly under live_updates, so a test can send either
  // shape.
  if (wrap_messages) {
    live.push_back(Node{"messages", {}, std::move(messages)});
  } else {
    live = std::move(messages);
  }
  return Node{"notification", std::move(a), std::vector<Node>{Node{"live_updates", {}, std::move(live)}}};
}

Node MexNotification(const std::string& id, std::vector<std::string> documents, std::optional<int64_t> t) {
  binary::Attrs a{{"id", id}, {"type", "mex"}, {"from", corvimbel::types::ServerJID()}};
  if (t) a["t"] = std::to_string(*t);
  std::vector<Node> updates;
  updates.reserve(documents.size());
  for (auto& d : documents) {
    updates.push_back(Node{"update", {{"op_name", "NotificationOp"}}, binary::Bytes(d.begin(), d.end())});
  }
  return Node{"notification", std::move(a), std::move(updates)};
}

Node CallElement(const std::string& id, const JID& from, std::vector<Node> steps) {
  binary::Attrs a{{"id", id}, {"from", from}, {"t", "1700000200"}, {"platform", "android"}, {"version", "2.24.1"}};
  return Node{"call", std::move(a), steps.empty() ? binary::Value() : binary::Value(std::move(steps))};
}

}  // namespace velqor::testing::fakewa
