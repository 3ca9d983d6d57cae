// Message stanzas that the fake network delivers to a logged-in client as if other
// devices (the own phone included) had sent them: pairwise "pkmsg" and "msg", group
// "skmsg" with the sender key distributed in the same stanza, "unavailable"
// placeholders, ciphertexts the client cannot decrypt, newsletter plaintexts and any
// hand-made stanza. The senders are Signal parties of their own (testing/signalpeer);
// a new party starts its session from the pre-keys the client uploaded to the server,
// as a real sender fetches them. Every answer the client sends back (acks, delivery
// receipts, retry receipts) is read from the connection's record.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/wa.h"
#include "testing/signalpeer/signalpeer.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// The envelope of one injected stanza.
struct StanzaOptions {
  std::string ID;             // empty: a fresh "3EB0..." id
  std::string Type = "text";  // the stanza's "type"
  bool OmitT = false;         // leave "t" out (a stanza the client cannot parse)
  JID From;                   // empty: the sending device (or the group for group messages)
  // Further attributes ("sender_lid", "participant_pn", "notify", "recipient", ...).
  std::map<std::string, corvimbel::binary::Value> Attrs;
  std::vector<Node> Children;                   // appended after the enc children
  int V = 2;                                    // the enc's "v"; version 2 plaintexts are padded
  std::map<std::string, std::string> EncAttrs;  // further attributes of each pairwise enc ("count", ...)
};

// <message from=.. id=.. type=.. t=..> with the children given.
Node MessageStanza(const JID& from, std::vector<Node> children, StanzaOptions o = {});
// <enc v=.. type=..> holding data.
Node EncNode(const std::string& type, std::string_view data, int v = 2);

// What the client answered to one stanza.
enum class AnswerKind {
  Ack,           // <ack class="message"> (or "status") without error
  ErrorAck,      // the same with error=..
  Receipt,       // a delivery receipt (any type but "retry")
  RetryReceipt,  // <receipt type="retry">
};

class Injector {
 public:
  // client is the client's device (phone-number address; its uploaded pre-keys are
  // kept under it by accounts) and client_lid the same device under its LID, which
  // the senders use as the client's Signal address.
  Injector(std::shared_ptr<Session> session, const Accounts& accounts, JID client, JID client_lid);
  ~Injector();

  // A sending device with a Signal state of its own.
  signalpeer::Peer& AddDevice(const JID& device);
  // The same device as a receiving device of Messages, so that what the client sends
  // it is decrypted with this state (its later messages are then "msg").
  ExternalDevice AsRecipient(const JID& device);

  // A pairwise message: "pkmsg" while the device has not heard from the client, "msg"
  // after. plaintext is the serialised message (padded here for version 2).
  base::Result<Node> Pairwise(const JID& device, std::string_view plaintext, StanzaOptions o = {});
  base::Result<Node> Pairwise(const JID& device, const WAWebProtobufsE2E::Message& m, StanzaOptions o = {});
  // A group message from device: a pairwise enc carrying the device's sender-key
  // distribution message (unless with_skdm is false), then the "skmsg".
  base::Result<Node> Group(const JID& group, const JID& device, const WAWebProtobufsE2E::Message& m,
                           StanzaOptions o = {}, bool with_skdm = true);
  // The device's sender-key distribution message for group alone, in a pairwise enc
  // of a stanza from the group with the device as participant (as a member hands its
  // key to a newcomer); its later Group stanzas may then leave the key out.
  base::Result<Node> SenderKey(const JID& group, const JID& device, StanzaOptions o = {});
  // A genuine Signal "msg" from device for which the client holds no session: it was
  // made in a session between two parties of the fake alone.
  base::Result<Node> WithoutSession(const JID& device, const WAWebProtobufsE2E::Message& m, StanzaOptions o = {});
  // <unavailable type=..> instead of any enc.
  static Node Unavailable(const JID& from, const std::string& type, StanzaOptions o = {});
  // A newsletter's unencrypted message in a <plaintext> child.
  static Node NewsletterPlaintext(const JID& newsletter, const WAWebProtobufsE2E::Message& m, StanzaOptions o = {});

  // Pushes the stanza on the session.
  base::Status Push(const Node& stanza);
  // Pushes and waits for the client's n-th answer of that kind (n > 1 for a stanza
  // delivered again).
  base::Result<Node> PushAndWait(const Node& stanza, AnswerKind kind, size_t n = 1,
                                 std::chrono::nanoseconds limit = testenv::kWait);

  // Every ack and receipt the client sent about the message id, in order.
  std::vector<Node> Answers(const std::string& id) const;
  // The n-th (1-based) answer of that kind about id, waiting for it.
  base::Result<Node> WaitAnswer(const std::string& id, AnswerKind kind, size_t n = 1,
                                std::chrono::nanoseconds limit = testenv::kWait) const;
  static bool IsAnswer(const Node& n, const std::string& id, AnswerKind kind);

  struct State;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<State> st_;
};

}  // namespace velqor::testing::fakewa
