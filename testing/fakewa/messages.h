// The fake WhatsApp network's message side: the simulated receiving devices (see
// devices.h), whose pre-key bundles answer the client's pre-key fetch, and a checker
// of every message stanza the client sends, direct, group, peer or resend. For a
// direct stanza the checker looks at the stanza's form (id, type, addressing, one "to"
// per device, the device identity exactly when a pre-key message is present),
// decrypts every ciphertext with its device's own Signal state, strips the padding,
// parses the message and records what each device received; group, peer and resend
// stanzas are read by the devices' own readers and recorded alike. Then it
// acknowledges the stanza as the test scripted: after a delay, with an error code or a
// participant hash, not at all, or by dropping the connection first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"
#include "testing/fakewa/devices.h"
#include "testing/fakewa/wa.h"
#include "testing/signalpeer/signalpeer.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// How to answer one message stanza.
struct AckScript {
  std::chrono::nanoseconds Delay{};  // real time before the answer
  int Error = 0;                     // the ack's "error" attribute; 0 for none
  std::string PHash;                 // the ack's "phash"; empty for none
  bool NoAck = false;                // never answer
  bool DropBeforeAck = false;        // drop the connection instead of answering
  std::optional<Node> Instead;       // pushed instead of the ack (a stream error, say)
  std::function<void()> Before;      // runs before the answer (a test's latch)
};

// What one device got from one stanza.
struct Delivery {
  std::string StanzaID;
  JID Device;             // as the stanza's "to" names it
  std::string EncType;    // "pkmsg" or "msg"
  std::string MediaType;  // the enc's "mediatype", empty when absent
  WAWebProtobufsE2E::Message Message;
  int RetryCount = 0;  // a resend after a retry receipt: the enc's "count"; 0 for the first send
};

class Messages {
 public:
  // sender is the client's own device (phone-number address), sender_lid the same
  // device under its LID. prekey_count answers the client's pre-key count query, which
  // shares its namespace and type with the fetch.
  Messages(WAServer& server, JID sender, JID sender_lid, int prekey_count = 50);
  ~Messages();

  // A simulated device (a Signal party of its own). Returns its party for tests that
  // want to answer.
  signalpeer::Peer& AddDevice(const JID& device);
  // The same with a party of the caller's (one saved by an earlier run, say).
  signalpeer::Peer& AddDevice(const JID& device, std::unique_ptr<signalpeer::Peer> party);
  void AddExternalDevice(const JID& device, ExternalDevice ext);
  // The phone-number address the stanza must name in "peer_recipient_pn" when it
  // goes to this LID.
  void ExpectRecipient(const JID& lid, const JID& pn);

  // The sending device of a connection (its phone-number and LID addresses), for a
  // network where several linked numbers send: each stanza is checked and decrypted
  // as coming from its own connection's device, whose own account's devices must get
  // the device-sent copy. Connections it names no device for (and the tests' own
  // replies, retry receipts and lost sessions) stay with the constructor's sender.
  struct Sender {
    JID ID, LID;
  };
  void SenderOf(std::function<std::optional<Sender>(const Session&)> of);

  // Answers for the next stanzas, one each, in order; without one a stanza gets a
  // plain ack at once. A stanza that leaves out a device the network knows is
  // acknowledged with the network's own participant hash ("phash"), as the server
  // does, so that a sender whose device list was stale looks it up again.
  void ScriptAck(AckScript script);

  // The count that answers a pre-key count query on that connection (the keys the
  // network holds for its device, say); unset, the constructor's count.
  void CountOf(std::function<int(const Session&)> count);
  // Runs after the devices read a stanza and before it is acknowledged: what the
  // network acknowledged must be kept by then.
  void OnChange(std::function<void()> hook);
  // Runs fn while no stanza is being read, so the devices' Signal state holds still.
  void Hold(const std::function<void()>& fn) const;

  // The simulated device answers the sending client on session with a text message
  // encrypted by its own Signal state; returns the stanza pushed.
  base::Result<Node> Reply(Session& session, const JID& device, const std::string& text);

  // The simulated device could not decrypt message id and asks for it again with a
  // retry receipt (retry number count). with_keys adds a fresh pre-key bundle of the
  // device, from which the sender must build a new session. The client's resend (a
  // stanza with one "enc" for that device) is checked and decrypted like a first send
  // and recorded as a Delivery with its RetryCount.
  base::Result<Node> AskAgain(Session& session, const JID& device, const std::string& id, int count, bool with_keys);
  // The simulated device forgets its Signal session with the sender (a reinstalled
  // app). From then on it asks for what it cannot decrypt again by itself, as receiving
  // devices do: the retry number counted per message (after the sender's own count
  // when the copy carried one), a fresh pre-key bundle from the second on, no receipt
  // above the fourth. The receipt follows the ack of the stanza it asks about.
  base::Status LoseSession(const JID& device);
  // The retry receipts the devices sent, in order.
  std::vector<Node> RetryReceipts() const;

  // Every message stanza received (resends included), in order.
  std::vector<Node> Stanzas() const;
  bool WaitStanzas(size_t n, std::chrono::nanoseconds limit = testenv::kWait) const;
  // How many stanzas had been acknowledged when each stanza arrived.
  std::vector<size_t> AcksBeforeEach() const;
  std::vector<Delivery> Deliveries() const;
  // What the checker found wrong, one line per finding; empty when all was right.
  std::vector<std::string> Problems() const;
  // The devices asked for in each pre-key fetch.
  std::vector<std::vector<JID>> PreKeyFetches() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velqor::testing::fakewa
