// What the client's private section names beside its own records: forward
// declarations of the protocol messages and of the internal records that live in the
// headers of the parts that own them, the test peers, and the small value types of
// the user queries and the push names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"

namespace google::protobuf {
class Message;
}
namespace corvimbel::socket {
class NoiseSocket;
}
namespace WAWebProtobufsE2E {
class Message;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E
// Protocol messages and history sync
namespace WAWebProtobufsE2E {
class ProtocolMessage;
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsHistorySync {
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync
namespace WACommon {
class MessageKey;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport
namespace WAWebProtobufsServerSync {
class ExternalBlobReference;
}  // namespace WAWebProtobufsServerSync
namespace corvimbel::appstate {
class Processor;
struct PatchList;
struct Mutation;
struct HashState;
}  // namespace corvimbel::appstate
namespace corvimbel::types {
struct PrivacySettings;
}  // namespace corvimbel::types

namespace corvimbel {

// app-state sync (appstate_sync.h)
class AppStateSync;
// user queries and device lists (usync.h)
class UserQueries;
// keep-alive (keepalive.h)
class KeepAlive;
// the connection, its requests and login outcomes (connect.h)
class Transport;
// the application's event handlers (dispatch.h)
class EventDispatcher;
// the frame handler and its node queue, per connection (handler.h)
class HandlerQueue;
struct Connection;
// pre-key uploads and bundle fetches (prekeys.h)
class PreKeys;
// pairing by QR code, linking code and passkey (pair.h)
class Pairing;
// retry receipts sent and requests to the own phone (retry.h)
class RetryRequests;
// history sync (history.h)
class HistorySyncer;
// media connection (media.h)
struct MediaConn;
class Media;
struct ClientTestPeer;
// Login outcomes and pairing
struct LoginTestPeer;
struct QRChannelItem;
// Reaches the group cache and the group queries in tests.
struct GroupTestPeer;
// User queries and device lists: the test seam's friend.
struct UsyncTestPeer;
// sending
struct StanzaExtras;
class Sender;
struct SendSeam;
// groups (group.h)
class Groups;
struct groupMetaCache;
using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;
// receiving (receive.h) and the notification handlers (notification.h)
class Receiver;
class Notifications;

// User queries: the optional extra argument of a user-sync query.
struct BotPersona {
  types::JID BotJID;  // only its user part is compared
  std::string PersonaID;
};
struct UsyncOptions {
  std::vector<BotPersona> BotPersonas;
  bool WithPrivacyTokens = false;  // attach each user's stored trusted-contact token
};

// Push names: one entry of the push-name list that history sync carries.
struct HistoricalPushName {
  std::string ID;  // the user's address as text
  std::string Pushname;
};

struct AccountTestPeer;

}  // namespace corvimbel
