/*
 * Builds receipt stanzas to push at a client and checks the acks that come back. An ack is judged
 * against the very receipt that caused it, so the same node has to be passed to the builder's send
 * and to the check. WaitAck finds the ack by class and id and hands it to CheckReceiptAck for the
 * strict comparison, while AckCount looks at what the session has already received.
 */
#include "testing/fakewa/receipts.h"

namespace velqor::testing::fakewa {

namespace {

using corvimbel::binary::Attrs;
using corvimbel::binary::Value;

std::string IDOf(const Node& n) { return n.AttrGetter().OptionalString("id"); }

}  // namespace

Node ReceiptStanza::Build() const {
  Attrs attrs{{"from", From}, {"id", ID}};
  if (!Type.empty()) attrs["type"] = Type;
  if (T) attrs["t"] = std::to_string(*T);
  if (!Participant.IsZero()) attrs["participant"] = Participant;
  if (!Recipient.IsZero()) attrs["recipient"] = Recipient;
  std::vector<Node> children;
  // The first id is the stanza's own attribute, so the list holds just the further ones.
  if (!MoreIDs.empty()) {
    std::vector<Node> items;
    items.reserve(MoreIDs.size());
    for (const auto& id : MoreIDs) items.push_back(Node{"item", Attrs{{"id", id}}, {}});
    children.push_back(Node{"list", {}, std::move(items)});
  }
  for (const auto& e : Extra) children.push_back(e);
  Node n{"receipt", std::move(attrs), {}};
  // Content is set only when there are children, so a plain receipt has absent content and not an
  // empty list.
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

Node GroupedReceipt(const JID& group, const std::string& stanza_id, std::optional<int64_t> t,
                    const std::vector<GroupedMessage>& messages, const std::string& type) {
  Attrs attrs{{"from", group}, {"id", stanza_id}};
  if (t) attrs["t"] = std::to_string(*t);
  if (!type.empty()) attrs["type"] = type;
  std::vector<Node> parts;
  for (const auto& m : messages) {
    std::vector<Node> users;
    for (const auto& r : m.Readers) {
      Attrs ua;
      if (!r.User.IsZero()) ua["jid"] = r.User;
      if (r.T) ua["t"] = std::to_string(*r.T);
      if (!r.Type.empty()) ua["type"] = r.Type;
      users.push_back(Node{"user", std::move(ua), {}});
    }
    Attrs pa;
    // The message id goes into one of two places: message_id with an empty key, or key alone.
    if (m.InMessageID) {
      pa["key"] = "";
      pa["message_id"] = m.ID;
    } else {
      pa["key"] = m.ID;
    }
    parts.push_back(Node{"participants", std::move(pa), std::move(users)});
  }
  return Node{"receipt", std::move(attrs), std::move(parts)};
}

Node RetryReceipt(const JID& from, const std::string& id, int64_t t, int count, uint32_t registration_id,
                  const JID& participant) {
  ReceiptStanza r{.From = from, .ID = id, .Type = "retry", .T = t, .Participant = participant};
  // Four bytes, highest first: an id of 258 becomes 0, 0, 1, 2.
  corvimbel::binary::Bytes reg{uint8_t(registration_id >> 24), uint8_t(registration_id >> 16),
                               uint8_t(registration_id >> 8), uint8_t(registration_id)};
  r.Extra.push_back(
      Node{"retry", Attrs{{"count", std::to_string(count)}, {"id", id}, {"t", std::to_string(t)}, {"v", "1"}}, {}});
  r.Extra.push_back(Node{"registration", {}, std::move(reg)});
  return r.Build();
}

// Collects every mismatch before failing, so one error shows all that is wrong with the ack.
base::Status CheckReceiptAck(const Node& receipt, const Node& ack, int error_code) {
  auto want = [&](std::string_view key, const Value* expected) -> std::string {
    auto it = ack.Attrs.find(key);
    const Value* got = it == ack.Attrs.end() ? nullptr : &it->second;
    // Absent on both sides counts as a match. An attribute missing from the receipt must therefore
    // be missing from the ack too.
    if (!expected && !got) return {};
    if (expected && got && *expected == *got) return {};
    return std::string(key) + " is " + (got ? got->Text() : "absent") + ", want " +
           (expected ? expected->Text() : "absent") + "; ";
  };
  auto attr = [&](std::string_view key) -> const Value* {
    auto it = receipt.Attrs.find(key);
    return it == receipt.Attrs.end() ? nullptr : &it->second;
  };
  std::string bad;
  if (ack.Tag != "ack") bad += "tag is " + ack.Tag + "; ";
  Value cls("receipt");
  bad += want("class", &cls);
  bad += want("id", attr("id"));
  // The ack goes back to the sender, so its to must equal the receipt's from.
  bad += want("to", attr("from"));
  bad += want("participant", attr("participant"));
  bad += want("recipient", attr("recipient"));
  bad += want("type", attr("type"));
  Value code{std::to_string(error_code)};  // decoded attributes are text
  // An error_code of 0 means the ack must carry no error attribute at all.
  bad += want("error", error_code ? &code : nullptr);
  // The comparisons above look only at known names, so this loop catches extra ones.
  for (const auto& [k, v] : ack.Attrs) {
    if (k != "class" && k != "id" && k != "to" && k != "participant" && k != "recipient" && k != "type" &&
        k != "error") {
      bad += "unexpected attribute " + k + "; ";
    }
  }
  if (!ack.Content.IsAbsent()) bad += "ack has content; ";
  if (!bad.empty()) return base::Fail("bad ack of receipt " + IDOf(receipt) + ": " + bad);
  return {};
}

base::Result<Node> ReceiptPusher::WaitAck(const Node& receipt, int error_code, std::chrono::nanoseconds timeout) const {
  std::string id = IDOf(receipt);
  auto ack = session_->WaitFor(
      [&](const Node& n) {
        auto ag = n.AttrGetter();
        // Matches loosely on purpose of the later check: an ack with a wrong address or type is
        // still found here, and then reported as a mismatch instead of a timeout.
        return n.Tag == "ack" && ag.OptionalString("class") == "receipt" && ag.OptionalString("id") == id;
      },
      timeout);
  if (!ack) return ack;
  if (auto st = CheckReceiptAck(receipt, *ack, error_code); !st) return base::Fail(st.error());
  return ack;
}

// Counts without waiting, so an ack still on its way is not included. A result above 1 shows that
// the client acked the same id more than once.
size_t ReceiptPusher::AckCount(const std::string& id) const {
  size_t n = 0;
  for (const auto& r : session_->Received()) {
    auto ag = r.AttrGetter();
    if (r.Tag == "ack" && ag.OptionalString("class") == "receipt" && ag.OptionalString("id") == id) n++;
  }
  return n;
}

}  // namespace velqor::testing::fakewa
