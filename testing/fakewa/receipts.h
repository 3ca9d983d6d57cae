// Receipts that the server relays from other devices to the client (delivered,
// read, played, retry; one-to-one, with further ids in a list, or grouped per reader
// in a group), and the check of the client's acknowledgement of each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"
#include "testing/fakewa/wa.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// One receipt stanza. From is the chat: the reading device in a one-to-one chat, the
// group or broadcast list otherwise, with the reading device in Participant.
struct ReceiptStanza {
  JID From;
  std::string ID;
  std::string Type;                  // "" (delivered), "read", "played", "retry", ...
  std::optional<int64_t> T;          // Unix seconds; none leaves "t" out
  JID Participant;                   // empty: none
  JID Recipient;                     // the original sender, when the server names it
  std::vector<std::string> MoreIDs;  // further messages, in a <list> of <item id=..>
  std::vector<Node> Extra;           // children appended after the list
  Node Build() const;
};

// One reader of a grouped receipt.
struct GroupedReader {
  JID User;
  std::optional<int64_t> T;
  std::string Type;  // "", "delivery", "read", ...
};
// One message of a grouped receipt and who has seen it. The id goes in "key", or in
// "message_id" when InMessageID is set.
struct GroupedMessage {
  std::string ID;
  bool InMessageID = false;
  std::vector<GroupedReader> Readers;
};
// A group's receipt without a participant: one <participants> per message.
Node GroupedReceipt(const JID& group, const std::string& stanza_id, std::optional<int64_t> t,
                    const std::vector<GroupedMessage>& messages, const std::string& type = "");

// A device that could not decrypt message id asks for it again: type "retry" with a
// <retry> child (count, id, t, v) and the device's registration id.
Node RetryReceipt(const JID& from, const std::string& id, int64_t t, int count, uint32_t registration_id,
                  const JID& participant = {});

// Whether ack is the acknowledgement that the protocol asks for receipt: class
// "receipt", the same id, "to" = the receipt's "from", participant, recipient and type
// copied, and "error" only for a rejected one.
base::Status CheckReceiptAck(const Node& receipt, const Node& ack, int error_code = 0);

// Pushes receipts on one connection and waits for their acknowledgements.
class ReceiptPusher {
 public:
  explicit ReceiptPusher(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  base::Status Push(const Node& receipt) { return session_->Push(receipt); }
  // The client's ack of receipt (matched by class and id), checked against the rules.
  base::Result<Node> WaitAck(const Node& receipt, int error_code = 0,
                             std::chrono::nanoseconds timeout = std::chrono::seconds(5)) const;
  // Every ack of a receipt with this id received so far.
  size_t AckCount(const std::string& id) const;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace velqor::testing::fakewa
