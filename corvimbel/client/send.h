// Sending: what the stanza paths hand each other (send.cpp, senddm.cpp, sendgroup.cpp,
// sendpeer.cpp), and the state of sending: the lock that serialises the sends and the
// ring of recently sent messages that retry receipts are answered from (ring.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/media.h"
#include "corvimbel/types/jid.h"

namespace corvimbel {

struct Client::recentMessageKey {
  types::JID To;
  std::string ID;
  auto operator<=>(const recentMessageKey&) const = default;
};

// What a stanza path wrote: the participant hash it computed (empty for paths that
// compute none) and the bytes as written, for a resend after a dropped connection.
struct Client::SentStanza {
  std::string PHash;
  binary::Bytes Data;
};
// Where a send goes once its recipient is resolved: the chat (a phone number's LID),
// the address the own device sends as there, and a group's or broadcast list's
// members with the group's metadata.
struct Client::SendRoute {
  types::JID To;
  types::JID OwnAddress;
  GroupMetaPtr GroupMeta;
  std::vector<types::JID> Participants;
};
// The "to" nodes of one fan-out, and whether any of them is a pre-key message (the
// stanza then carries the own device identity).
struct Client::EncryptedDevices {
  std::vector<binary::Node> Nodes;
  bool IncludeIdentity = false;
};
// The "message" node and every device looked up for it (hashed into the phash).
struct Client::PreparedMessage {
  binary::Node Node;
  std::vector<types::JID> AllDevices;
};
// One encrypted device: its "to" (or "enc") node and whether it is a pre-key message.
struct Client::EncryptedNode {
  binary::Node Node;
  bool IsPreKey = false;
};
// The group path's own Signal work: the distribution plaintext that every member
// device gets pairwise, and the one sender-key ciphertext of the message.
struct Client::GroupCiphertext {
  std::string DistributionPlaintext;  // a serialised Message holding only the SKDM
  std::string SKMsg;                  // the signed serialised sender-key message
};

struct Client::SendingState {
  // Serialises the sends of this client from the lock step to the answer.
  base::Mutex message_send_lock_;

  // ring.cpp
  mutable base::SharedMutex recent_messages_lock_;
  std::map<recentMessageKey, RecentMessage> recent_messages_map_ GUARDED_BY(recent_messages_lock_);
  std::array<recentMessageKey, RecentMessagesSize> recent_messages_list_ GUARDED_BY(recent_messages_lock_);
  size_t recent_messages_ptr_ GUARDED_BY(recent_messages_lock_) = 0;
  base::Time last_retry_store_clear_{};
};

}  // namespace corvimbel
