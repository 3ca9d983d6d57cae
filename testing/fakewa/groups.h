// The fake network's groups: the answers to group info queries (namespace "w:g2") and
// the notifications and call elements the server pushes about groups, newsletters,
// account updates and calls. Elements are built from the protocol's own shapes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/types/jid.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

struct FakeAddRequest {
  std::string Code;
  int64_t Expiration = 0;
};

struct FakeParticipant {
  JID Jid;
  std::string Type;                // "", "admin" or "superadmin"
  std::optional<JID> PhoneNumber;  // for a LID member
  std::optional<JID> Lid;          // for a phone-number member
  std::string DisplayName;
  int Error = 0;
  std::optional<FakeAddRequest> AddRequest;
};

// One group as the server describes it in a <group> element.
struct FakeGroup {
  std::string ID;  // the user part of the group's address
  std::optional<JID> Creator;
  std::string Subject;
  int64_t SubjectTime = 0;
  int64_t Creation = 0;
  std::string AddressingMode;  // "" leaves the attribute out
  std::vector<FakeParticipant> Participants;
  std::optional<std::string> Description;  // body text
  std::string DescriptionID = "desc-1";
  bool Announcement = false;
  bool Locked = false;
  std::optional<uint64_t> Ephemeral;  // expiration
  bool DefaultSubGroup = false;
  std::optional<std::string> ApprovalState;  // state of membership_approval_mode/group_join
  std::optional<std::string> MemberAddMode;
  std::vector<corvimbel::binary::Node> Extra;  // children the client does not know

  JID Address() const { return corvimbel::types::NewJID(ID, corvimbel::types::GroupServer); }
  corvimbel::binary::Node ToNode() const;
};

// How the server answers a query for one group.
enum class GroupAnswer { Found, NotFound, Forbidden, NoGroupChild };

// Answers group info queries from a table of groups; counts the queries.
class FakeGroups {
 public:
  // Installs the rule on the server; the object must outlive the server's sessions.
  void Install(WAServer& server);
  void Put(FakeGroup g, GroupAnswer answer = GroupAnswer::Found);
  void SetAnswer(const std::string& id, GroupAnswer answer);
  size_t Queries(const std::string& id) const;
  // Waits (bounded) until the group was asked about n times.
  bool WaitQueries(const std::string& id, size_t n, std::chrono::nanoseconds limit = testenv::kWait) const;
  // While held, answers wait (the session reads nothing else meanwhile); the
  // destructor releases them.
  void Hold();
  void Release();
  ~FakeGroups() { Release(); }

 private:
  std::optional<Node> Answer(const Node& iq);
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  bool held_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::pair<FakeGroup, GroupAnswer>> groups_ GUARDED_BY(mu_);
  std::map<std::string, size_t> queries_ GUARDED_BY(mu_);
};

// <participant jid=.. [phone_number|lid]=../> for change lists.
Node ChangeParticipant(const JID& jid, std::optional<JID> other = std::nullopt);
// <notification type="w:gp2" id from=group t participant> with the given children.
Node GroupNotification(const std::string& id, const JID& group, std::vector<Node> children,
                       std::optional<JID> participant = std::nullopt, int64_t t = 1700000000);
// A group creation: one <create> child holding the group.
Node GroupCreateNotification(const std::string& id, const FakeGroup& g, const JID& adder,
                             const std::string& addressing_mode = "");
// <notification type="newsletter" from=newsletter t><live_updates><messages>...
Node NewsletterLiveUpdate(const std::string& id, const JID& newsletter, std::vector<Node> messages,
                          bool wrap_messages = true);
// <notification type="mex" [t]> with one <update op_name> per JSON document.
Node MexNotification(const std::string& id, std::vector<std::string> documents, std::optional<int64_t> t = 1700000000);
// <call from id t platform version> with the given step children.
Node CallElement(const std::string& id, const JID& from, std::vector<Node> steps);

}  // namespace velqor::testing::fakewa
