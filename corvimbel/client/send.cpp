// Sending an end-to-end message: the checks, the message id, the addressing of the
// chat (a phone number goes out to its LID), the send lock that keeps the sends of one
// number in order, and the wait for the server's acknowledgement of the stanza. The
// client's sending calls forward to its Sender, which is built here.
#include <fmt/format.h>

#include "base/hash.h"
#include "base/rand.h"
#include "base/strings.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

using types::JID;

// Serves as the cause inside a longer error that names the number, so a caller can test for it
// without parsing the text. ErrUnknownServer and ErrServerReturnedError are used in the same way.
const base::Error ErrRecipientNotOnWhatsApp("recipient is not on WhatsApp");
const base::Error ErrOnlyOneSendOption("only one extra parameter may be provided to SendMessage");
const base::Error ErrRecipientADJID("message recipient must be a user JID with no device part");
const base::Error ErrInvalidInlineBotID("invalid inline bot ID");
const base::Error ErrGroupPermission("no permission to send that message in the group");
const base::Error ErrUnknownServer("can't send message to unknown server");
const base::Error ErrMessageTimedOut("timed out waiting for message send response");
const base::Error ErrServerReturnedError("server returned error");

namespace {

// Applied when the caller leaves AckTimeout at zero. A negative value is not replaced, and
// awaitSendAck then sets no timer.
constexpr base::Duration kDefaultAckTimeout = 75s;
const char* const kMetaBotUser = "1807055946647697";
const char* const kMetaBotPersona = "1807055946647697$1";
const char* const kOtherBotPersona = "867051314767696$760019659443059";

JID DefaultBotJID() { return types::NewJID(kMetaBotUser, types::BotServer); }

// Either tag means that the stream ended while a send was waiting, so the node is not the server's
// answer. awaitSendAck uses this to decide on a second attempt.
bool IsStreamEnd(const binary::Node& n) { return n.Tag == StreamEndTag || n.Tag == "stream:error"; }

// A newsletter's edit and revoke travel under the id of the message they change.
std::string NewsletterStanzaID(const E2EMessage& msg, const std::string& id) {
  // An edit takes the id from the key of the protocol message nested inside it. If a link of that
  // chain is absent the result is an empty string, not the id passed in.
  if (msg.has_editedmessage()) {
    const auto& inner = msg.editedmessage();
    return inner.has_message() && inner.message().has_protocolmessage() && inner.message().protocolmessage().has_key()
               ? inner.message().protocolmessage().key().id()
               : "";
  }
  // Other protocol messages fall through and keep the id they were given.
  if (msg.has_protocolmessage() && msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    return msg.protocolmessage().key().id();
  }
  return id;
}

// The caller's thread meta and extra nodes, as children of the stanza.
void AddRequestedNodes(const SendOptions& req, StanzaExtras& extras) {
  if (req.MetaInfo) {
    binary::Attrs attrs;
    // The option has three states: unset leaves the attribute out, while true and false are both
    // written.
    if (req.MetaInfo->DeprecatedLIDSession) attrs["deprecated_lid_session"] = *req.MetaInfo->DeprecatedLIDSession;
    // The thread sender is written together with the thread message id; without that id it is
    // ignored.
    if (!req.MetaInfo->ThreadMessageID.empty()) {
      attrs["thread_msg_id"] = req.MetaInfo->ThreadMessageID;
      attrs["thread_msg_sender_jid"] = req.MetaInfo->ThreadMessageSenderJID;
    }
    extras.MetaNode = binary::Node{"meta", std::move(attrs), {}};
  }
  if (req.ExtraNodes) extras.ExtraNodes = *req.ExtraNodes;
}

}  // namespace

// The later members read from deps_ because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so deps_ must stay declared ahead of them. The
// opts and signal_lock pointers are dereferenced here and must not be null.
Sender::Sender(Deps deps)
    : deps_(std::move(deps)),
      store_(deps_.store),
      opts_(*deps_.opts),
      clock_(deps_.clock),
      log_(deps_.log),
      signal_lock_(*deps_.signal_lock) {}

// Gives the Sender its access to the client as a set of callbacks plus pointers to the client's
// own options and signal lock. The lambdas capture this, so the client must stay at the same
// address for as long as the Sender can be used. groups_, users_ and pre_keys_ are looked up when
// a callback runs, not when it is built, so they have to be in place by the first send.
void Client::makeSender() {
  Sender::Deps d;
  d.store = store_;
  d.clock = clock_;
  d.log = log_;
  d.opts = &opts_;
  d.signal_lock = &signal_lock_;
  d.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  d.send_node_and_get_data = [this](const base::Context& ctx, const binary::Node& n) {
    return SendNodeAndGetData(ctx, n);
  };
  d.wait_response = [this](const std::string& id) { return waitResponse(id); };
  d.cancel_response = [this](const std::string& id, const Sender::Waiter& w) { cancelResponse(id, w); };
  d.retry_frame = [this](const base::Context& ctx, const std::string& kind, const std::string& id,
                         const binary::Node& ended_by, base::Duration timeout,
                         const binary::Bytes& data) { return RetryFrame(ctx, kind, id, ended_by, timeout, data); };
  d.deferred_ack = [this](const base::Context& ctx, const binary::Node& n) -> std::function<void(bool)> {
    return maybeDeferredAck(ctx, n);
  };
  d.group_meta = [this](const base::Context& ctx, const JID& jid) { return groups_->Cached(ctx, jid); };
  d.drop_group = [this](const JID& jid) { groups_->Drop(jid); };
  d.drop_devices = [this](const JID& jid) { users_->DropDevices(jid); };
  d.get_user_info = [this](const base::Context& ctx, const std::vector<JID>& jids) { return GetUserInfo(ctx, jids); };
  d.get_user_devices = [this](const base::Context& ctx, const std::vector<JID>& jids) {
    return GetUserDevices(ctx, jids);
  };
  d.fetch_pre_keys = [this](const base::Context& ctx, const std::vector<JID>& jids) {
    return pre_keys_->Fetch(ctx, jids);
  };
  d.fetch_pre_keys_no_error = [this](const base::Context& ctx, const std::vector<JID>& jids) {
    return pre_keys_->FetchNoError(ctx, jids);
  };
  d.clear_untrusted_identity = [this](const base::Context& ctx, const JID& jid) {
    return clearUntrustedIdentity(ctx, jid);
  };
  d.migrate_session_store = [this](const base::Context& ctx, const JID& pn, const JID& lid) {
    migrateSessionStore(ctx, pn, lid);
  };
  d.encrypt_wasa_message = [this](const base::Context& ctx, const std::string& id, const E2EMessage& msg,
                                  const JID& to) { return encryptWASAMessage(ctx, id, msg, to); };
  d.ensure_tc_token = [this](const base::Context& ctx, const JID& jid) { return ensureTCToken(ctx, jid); };
  d.generate_cs_token = [this](const base::Context& ctx, const JID& jid) { return generateCsToken(ctx, jid); };
  d.resolve_tc_token_storage_lid = [this](const base::Context& ctx, const JID& jid) {
    return resolveTCTokenStorageLID(ctx, jid);
  };
  d.tc_token_sender_ts = [this](const JID& jid) { return getTCTokenSenderTS(jid); };
  d.issue_privacy_token_and_save = [this](const JID& jid, base::Time ts) { issuePrivacyTokenAndSave(jid, ts); };
  sender_ = std::make_unique<Sender>(std::move(d));
}

// This and the other forwarding calls go through sender_, so makeSender has to run before them.
base::Result<SendOutcome> Client::SendMessage(const base::Context& ctx, const JID& to, const E2EMessage& message,
                                              std::optional<SendOptions> opts) {
  return sender_->SendMessage(ctx, to, message, std::move(opts));
}

base::Result<SendOutcome> Client::SendPeerMessage(const base::Context& ctx, const E2EMessage& message) {
  return sender_->SendPeerMessage(ctx, message);
}

std::string Client::GenerateMessageID() { return sender_->GenerateMessageID(); }

WACommon::MessageKey Client::BuildMessageKey(const JID& chat, const JID& sender, const std::string& id) const {
  return sender_->BuildMessageKey(chat, sender, id);
}

E2EMessage Client::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id) const {
  return sender_->BuildUnavailableMessageRequest(chat, sender, id);
}

base::Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const base::Context& ctx) {
  return sender_->GetStatusPrivacy(ctx);
}

base::Result<binary::Node> Client::makeDeviceIdentityNode() const { return sender_->makeDeviceIdentityNode(); }

void Client::tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node) {
  sender_->tryHandleRetryReceipt(ctx, receipt, node);
}

// Covers reactions, encrypted reactions, event responses and poll votes. prepareBotInvocation adds
// no message secret to these on account of reporting tokens alone.
bool IsReactionLike(const E2EMessage& m) {
  return m.has_reactionmessage() || m.has_encreactionmessage() || m.has_enceventresponsemessage() ||
         m.has_pollupdatemessage();
}

// Hashes the time, the own account and 16 random bytes, then keeps the first 9 bytes of the
// SHA-256. Those become 18 hex digits, so with the 3EB0 prefix an id has 22 characters. In
// Messenger mode the id is a decimal number instead.
std::string Sender::GenerateMessageID() {
  if (opts_.MessengerConfig) return std::to_string(GenerateFacebookMessageID(*clock_));
  std::string data;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // Appends the seconds as 8 bytes, most significant first: i = 7 shifts by 56 bits and i = 0 by
  // none. The cast to char keeps the low 8 bits of each shifted value.
  for (int i = 7; i >= 0; i--) data.push_back(static_cast<char>(static_cast<uint64_t>(secs) >> (8 * i)));
  // An id can be made before login too; the account part is then left out and the random bytes
  // still tell ids apart.
  if (auto own = store_->ID(); own && !own->IsZero()) {
    data += own->User;
    data += "@";
    data += types::LegacyUserServer;
  }
  data += base::SecureRandomBytes(16);
  std::string hash = base::Sha256(data).substr(0, 9);
  return "3EB0" + base::ToUpperASCII(base::HexEncode(hash));
}

// Puts the milliseconds above 22 random bits, so ids from a later millisecond compare greater. At
// ms = 1 the result lies between 4194304 and 8388607. Times below 2^41 ms leave the sign bit
// clear.
int64_t GenerateFacebookMessageID(const Clock& clock) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  uint8_t r[4];
  base::SecureRandom(r, sizeof r);
  uint32_t low = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | uint32_t(r[3])) & 0x3FFFFF;
  // The shift is done on an unsigned value so that high bits cannot cause signed overflow.
  return static_cast<int64_t>((static_cast<uint64_t>(ms) << 22) | low);
}

int64_t GenerateFacebookMessageID() { return GenerateFacebookMessageID(*SystemClock()); }

// Addresses the message to the own account without a device part. The PeerCategory flag makes
// SendMessage keep the phone number address, skip the ring of recent messages and use the peer
// stanza.
base::Result<SendOutcome> Sender::SendPeerMessage(const base::Context& ctx, const E2EMessage& message) {
  auto own = store_->ID();
  if (!own || own->IsZero()) return base::Fail(ErrNotLoggedIn);
  SendOptions o;
  o.PeerCategory = true;
  return SendMessage(ctx, own->ToNonAD(), message, o);
}

// Runs the whole send in a fixed order: settle the id, prepare bot data, resolve addresses, take
// the send lock, remember the message, register the waiter, write the stanza, wait for the answer
// and read it. The lock is held until return, so the acknowledgement wait also delays other sends
// through this Sender.
base::Result<SendOutcome> Sender::SendMessage(const base::Context& ctx, const JID& to, const E2EMessage& message,
                                              std::optional<SendOptions> opts_in) {
  SendOptions req = opts_in ? std::move(*opts_in) : SendOptions{};
  // A device part is accepted for peer messages alone; other sends address the whole user.
  if (to.Device != 0 && !req.PeerCategory) return base::Fail(ErrRecipientADJID);
  auto own_id = store_->ID();
  if (!own_id || own_id->IsZero()) return base::Fail(ErrNotLoggedIn);

  if (req.AckTimeout == base::Duration::zero()) req.AckTimeout = kDefaultAckTimeout;
  if (req.MessageID.empty()) req.MessageID = GenerateMessageID();
  // Works on a copy, since the bot step may add a secret or swap in a wrapper; the caller's
  // message stays as it was.
  auto msg = std::make_shared<E2EMessage>(message);
  // The id has to be final here: the outcome, the ring, the waiter and the stanza all use this one
  // value.
  if (to.Server == types::NewsletterServer) req.MessageID = NewsletterStanzaID(*msg, req.MessageID);
  SendOutcome out;
  out.MessageID = req.MessageID;
  const std::string& id = req.MessageID;

  StanzaExtras extras;
  // Must come after the id is settled, because an inline bot's copy is encrypted under that id. It
  // must also precede rememberOutgoing, which stores the message in its final form.
  if (auto st = prepareBotInvocation(ctx, to, req, msg, extras); !st) return base::Fail(st.error());
  auto route = resolveRecipients(ctx, to, *own_id, req, extras, out.Timings);
  if (!route) return base::Fail(route.error());
  AddRequestedNodes(req, extras);
  out.SenderJID = route->OwnAddress;
  out.DestinationJID = route->To;

  auto lock_start = clock_->Now();
  base::MutexLock send_lock(message_send_lock_);
  out.Timings.LockWait = clock_->Now() - lock_start;

  // Done before the stanza is written, so that a retry receipt arriving soon after the send finds
  // the plaintext.
  if (auto st = rememberOutgoing(ctx, req, *route, id, msg); !st) return base::Fail(st.error());
  if (req.CheckGroupPermission && !CanSend(route->GroupMeta, route->OwnAddress, *msg)) {
    return base::Fail(ErrGroupPermission);
  }

  // The waiter exists before the stanza is written: an answer that arrives at once
  // must find it.
  auto waiter = deps_.wait_response(id);
  auto sent = sendStanzaByServer(ctx, req, *route, id, msg, extras, out.Timings);
  if (!sent) {
    // No answer will be collected after a failed write, so the waiter is withdrawn here. Once the
    // write succeeds, awaitSendAck takes over this duty.
    deps_.cancel_response(id, waiter);
    return base::Fail(sent.error());
  }
  auto resp = awaitSendAck(ctx, id, req.AckTimeout, waiter, sent->Data, out.Timings);
  if (!resp) return base::Fail(resp.error());
  return readSendAck(*resp, *sent, route->To, std::move(out));
}

// Completes the message for bots and reporting tokens. A plain message may just gain a secret, a
// direct chat with a bot also gains bot metadata, and an inline bot causes msg to be replaced by a
// wrapper and extras.BotNode to be filled.
base::Status Sender::prepareBotInvocation(const base::Context& ctx, const JID& to, const SendOptions& req,
                                          std::shared_ptr<E2EMessage>& msg, StanzaExtras& extras) {
  if (!req.InlineBot.IsZero() && !req.InlineBot.IsBot()) return base::Fail(ErrInvalidInlineBotID);
  bool bot_mode = !req.InlineBot.IsZero() || to.IsBot();
  // A message that involves a bot needs the secret even if it is reaction-like, because the key
  // for an inline bot is derived from it.
  bool needs_secret = bot_mode || (opts_.SendReportingTokens && !IsReactionLike(*msg));
  if (needs_secret) {
    auto* mci = msg->mutable_messagecontextinfo();
    // A secret set by the caller is kept; replacing it would break whatever the caller derived
    // from it.
    if (!mci->has_messagesecret()) mci->set_messagesecret(base::SecureRandomBytes(32));
  }
  if (!bot_mode) return base::Ok();

  auto* mci = msg->mutable_messagecontextinfo();
  // Metadata supplied by the caller wins. The default persona is picked by the chat address, not
  // by the inline bot.
  if (!mci->has_botmetadata()) {
    mci->mutable_botmetadata()->set_personaid(to == DefaultBotJID() ? kMetaBotPersona : kOtherBotPersona);
  }
  if (req.InlineBot.IsZero()) return base::Ok();
  // An inline bot gets the message wrapped, encrypted for the bot alone and carried in
  // the stanza's "bot" child.
  auto wrapper = std::make_shared<E2EMessage>();
  auto* inner = wrapper->mutable_botinvokemessage()->mutable_message();
  if (msg->has_extendedtextmessage()) *inner->mutable_extendedtextmessage() = msg->extendedtextmessage();
  *inner->mutable_messagecontextinfo()->mutable_botmetadata() = msg->messagecontextinfo().botmetadata();
  *wrapper->mutable_messagecontextinfo() = msg->messagecontextinfo();
  // The bot receives a 32-byte key derived from the message secret, not the secret itself. Hence
  // its copy gets a fresh context info with the bot metadata and this key, whereas the wrapper for
  // the chat carries the full context info.
  std::string bot_secret = util::hkdfutil::SHA256(msg->messagecontextinfo().messagesecret(), "", "Bot Message", 32);
  E2EMessage bot_copy;
  *bot_copy.mutable_botinvokemessage() = wrapper->botinvokemessage();
  *bot_copy.mutable_messagecontextinfo()->mutable_botmetadata() = msg->messagecontextinfo().botmetadata();
  bot_copy.mutable_messagecontextinfo()->set_botmessagesecret(bot_secret);
  auto plain = marshalMessage(DefaultBotJID(), &bot_copy);
  if (!plain) return base::Fail(plain.error());
  auto enc = encryptMessageForDevices(ctx, {req.InlineBot}, req.MessageID, {}, plain->Plaintext, std::nullopt);
  if (!enc) return base::Fail(enc.error());
  extras.BotNode = binary::Node{"bot", {}, std::move(enc->Nodes)};
  // The swap comes last, after the bot's copy has been read from msg and encrypted, so an
  // encryption error returns without replacing the message.
  msg = std::move(wrapper);
  return base::Ok();
}

// Decides which address the stanza goes to, which own address it comes from and who takes part.
// Groups and broadcasts get a participant list, a phone number is exchanged for its LID, and an
// address that matches no branch, such as a newsletter, leaves the route as first set.
base::Result<Sender::SendRoute> Sender::resolveRecipients(const base::Context& ctx, const JID& to, const JID& own_id,
                                                          const SendOptions& req, StanzaExtras& extras,
                                                          SendTimings& timings) {
  SendRoute route{.To = to, .OwnAddress = own_id};
  JID own_lid = store_->GetLID();
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    auto start = clock_->Now();
    if (to.Server == types::GroupServer) {
      auto meta = deps_.group_meta(ctx, to);
      if (!meta) return base::Fail(base::Wrap("failed to get group members", meta.error()));
      route.GroupMeta = *meta;
      // The lookup can succeed with no metadata; the participant list then stays empty and the own
      // address stays the phone number one.
      if (const auto& group = route.GroupMeta) {
        route.Participants = group->Members;
        // In a LID group the sender must appear under its own LID too, and the stanza states the
        // mode.
        if (group->AddressingMode == types::AddressingModeLID) {
          route.OwnAddress = own_lid;
          extras.AddressingMode = "lid";
        } else if (group->CommunityAnnouncementGroup && req.MetaInfo) {
          route.OwnAddress = own_lid;
          extras.AddressingMode = "pn";
        }
      }
    } else {
      auto list = getBroadcastListParticipants(ctx, to);
      if (!list) return base::Fail(base::Wrap("failed to get broadcast list members", list.error()));
      route.Participants = std::move(*list);
    }
    timings.Participants = clock_->Now() - start;
  } else if (to.Server == types::HiddenUserServer) {
    route.OwnAddress = own_lid;
    if (auto lids = store_->LIDs()) {
      // The phone number is extra information on a stanza already addressed by LID, so a failed
      // lookup is logged and the send goes on.
      auto pn = lids->GetPNForLID(ctx, to);
      if (!pn) {
        log_->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error().What());
      } else {
        extras.RecipientPN = *pn;
      }
    }
  } else if (to.Server == types::BotServer) {
    route.OwnAddress = own_lid;
  } else if (to.Server == types::DefaultUserServer && !req.PeerCategory) {
    auto start = clock_->Now();
    auto lid = lidForPhoneNumber(ctx, to);
    if (!lid) return base::Fail(lid.error());
    timings.LIDLookup = clock_->Now() - start;
    log_->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), lid->String());
    // Keeps the phone number in the extras before the destination changes to the LID. From here on
    // the ring, the secret store and the outcome all see the LID.
    extras.RecipientPN = to;
    route.To = *lid;
    route.OwnAddress = own_lid;
  }
  return route;
}

// Asks the local store first and the server second. A store error ends the lookup at once, whereas
// a missing store or a zero LID leads on to the server query.
base::Result<JID> Sender::lidForPhoneNumber(const base::Context& ctx, const JID& pn) {
  JID lid;
  if (auto lids = store_->LIDs()) {
    auto got = lids->GetLIDForPN(ctx, pn);
    if (!got) return base::Fail(base::Wrap(fmt::format("failed to get LID for PN {}", pn.String()), got.error()));
    lid = *got;
  }
  if (!lid.IsZero()) return lid;
  log_->Debugf("LID for {} not found, fetching user info", pn.String());
  auto info = deps_.get_user_info(ctx, {pn});
  if (!info) {
    return base::Fail(
        base::Wrap(fmt::format("failed to get user info for {} to fill LID cache", pn.String()), info.error()));
  }
  // A number absent from the reply leaves lid zero, which the next check treats like an entry
  // without a LID.
  if (auto it = info->find(pn); it != info->end()) lid = it->second.LID;
  if (lid.IsZero()) {
    // The text names the number and the fixed error is attached as the cause, so callers can still
    // match it.
    return base::Fail(
        base::Error(fmt::format("{}: no LID found for {} from server", ErrRecipientNotOnWhatsApp.What(), pn.String()),
                    ErrRecipientNotOnWhatsApp));
  }
  return lid;
}

// The two stores differ in weight. Failing to keep the message for retries stops the send, while
// failing to keep its secret is logged and the send continues.
base::Status Sender::rememberOutgoing(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                      const std::string& id, const std::shared_ptr<E2EMessage>& msg) {
  if (!req.PeerCategory) {
    if (auto st = addRecentMessage(ctx, route.To, id, msg, nullptr); !st) return base::Fail(st.error());
  }
  // The secret is filed under chat, own address and message id, using the resolved addresses. A
  // later lookup has to use the same form, LID or phone number.
  if (msg->has_messagecontextinfo() && msg->messagecontextinfo().has_messagesecret()) {
    auto secrets = store_->MsgSecrets();
    base::Status st = secrets ? secrets->PutMessageSecret(ctx, route.To, route.OwnAddress, id,
                                                          msg->messagecontextinfo().messagesecret())
                              : base::Status(base::Fail(base::Error("no message secret store")));
    if (!st) {
      log_->Warnf("Failed to store message secret key for outgoing message {}: {}", id, st.error().What());
    } else {
      log_->Debugf("Stored message secret key for outgoing message {}", id);
    }
  }
  return base::Ok();
}

// Picks the stanza type by the server of the resolved address, so a phone number replaced by its
// LID takes the same branch as a LID given directly. Peer stanzas and newsletters do not receive
// the extras.
base::Result<Sender::SentStanza> Sender::sendStanzaByServer(const base::Context& ctx, const SendOptions& req,
                                                            const SendRoute& route, const std::string& id,
                                                            const std::shared_ptr<E2EMessage>& msg,
                                                            const StanzaExtras& extras, SendTimings& timings) {
  const JID& to = route.To;
  if (to.Server == types::DefaultUserServer || to.Server == types::HiddenUserServer || to.Server == types::BotServer) {
    return req.PeerCategory ? sendPeerStanza(ctx, id, *msg, timings, to)
                            : sendDM(ctx, route.OwnAddress, to, id, *msg, timings, extras);
  }
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    return sendGroup(ctx, route.Participants, id, *msg, route.OwnAddress, to, timings, extras);
  }
  if (to.Server == types::NewsletterServer) {
    return sendNewsletter(ctx, id, msg.get(), req.NewsletterMediaID, timings, to);
  }
  // Reached with the waiter already registered; SendMessage cancels it on this error as on other
  // send failures.
  return base::Fail(base::Error(fmt::format("{} {}", ErrUnknownServer.What(), to.Server), ErrUnknownServer));
}

// Waits for one node on the waiter and sorts the result into an answer, a cancelled caller, a
// time-out or a lost connection. Only the last leads to a second attempt.
base::Result<binary::Node> Sender::awaitSendAck(const base::Context& ctx, const std::string& id,
                                                base::Duration ack_timeout,
                                                const std::shared_ptr<base::Chan<binary::Node>>& waiter,
                                                const binary::Bytes& sent_data, SendTimings& timings) {
  auto sent_at = clock_->Now();
  std::optional<binary::Node> resp;
  {
    std::optional<std::pair<base::Context, base::CancelFunc>> timer;
    // The timer hangs on a background context rather than on ctx, so that its expiry does not mark
    // ctx as done. The check after the wait relies on this to tell a time-out from a cancelled
    // caller.
    if (ack_timeout > base::Duration::zero()) timer = clock_->After(base::Context::Background(), ack_timeout);
    if (timer) {
      AnyOf any(ctx, {timer->first});
      resp = waiter->Recv(any.ctx());
      // Releases the timer as soon as the wait is over, instead of letting it run for the rest of
      // the period.
      timer->second();
    } else {
      resp = waiter->Recv(ctx);
    }
  }
  if (!resp) {
    // Withdraws the waiter, since nobody will read an answer that comes later.
    deps_.cancel_response(id, waiter);
    // If the caller's context has ended as well, its error takes precedence over the time-out.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrMessageTimedOut);
  }
  timings.AckWait = clock_->Now() - sent_at;
  if (!IsStreamEnd(*resp)) return std::move(*resp);

  // The connection dropped before the answer: the same bytes go once more on the
  // next connection. That wait is bounded by the same time-out as the first one, so
  // a server that never answers cannot hold the send lock, and with it every later
  // send of this number, for ever.
  auto retry_start = clock_->Now();
  base::Duration limit = ack_timeout > base::Duration::zero() ? ack_timeout : base::Duration::zero();
  auto retried = deps_.retry_frame(ctx, "message send", id, *resp, limit, sent_data);
  timings.Retry = clock_->Now() - retry_start;
  if (!retried) {
    // A time-out on the second attempt is reported with the same error as one on the first, so
    // callers have a single case to handle.
    if (retried.error().Is(ErrIQTimedOut)) return base::Fail(ErrMessageTimedOut);
    return base::Fail(retried.error());
  }
  return retried;
}

// Fills the outcome from the answer's attributes before looking at the error code. A rejected send
// therefore still hands the caller the message id, acknowledgement time and timings inside
// ServerSendError.
base::Result<SendOutcome> Sender::readSendAck(const binary::Node& resp, const SentStanza& sent, const JID& to,
                                              SendOutcome out) {
  auto ag = resp.AttrGetter();
  out.ServerMessageID = ag.OptionalInt("server_id");
  out.AckTime = ag.UnixTime("t");
  int64_t code = ag.OptionalInt("error");
  std::string server_hash = ag.OptionalString("phash");
  // The hash covers the participant list the stanza was built for. A mismatch is no failure of
  // this send: it is logged and the cached list dropped, so that the next send does not reuse it.
  // An answer without a hash is not compared.
  if (!server_hash.empty() && server_hash != sent.PHash) {
    log_->Warnf(
        "Server returned different participant list hash ({} != {}) when sending to {}. Some devices may not have "
        "received the message.",
        sent.PHash, server_hash, to.String());
    dropCachedParticipants(to);
  }
  // An absent error attribute reads as 0, meaning accepted. With error="400" the text becomes
  // "server returned error 400".
  if (code != 0) {
    return base::Fail(base::Error::Typed(
        ServerSendError{code, out}, fmt::format("{} {}", ErrServerReturnedError.What(), code), ErrServerReturnedError));
  }
  return out;
}

// A group drops its cached metadata, a user or bot its device list. Broadcast and newsletter
// addresses match neither branch, so nothing is dropped for them.
void Sender::dropCachedParticipants(const JID& to) {
  if (to.Server == types::GroupServer) {
    deps_.drop_group(to);
  } else if (to.Server == types::DefaultUserServer || to.Server == types::HiddenUserServer ||
             to.Server == types::BotServer || to.Server == types::HostedServer || to.Server == types::HostedLIDServer) {
    deps_.drop_devices(to);
  }
}

WACommon::MessageKey Sender::BuildMessageKey(const JID& chat, const JID& sender, const std::string& id) const {
  const store::Device& device = *store_;
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_fromme(true);
  key.set_id(id);
  // A sender with an empty server counts as the own account, so the key keeps fromme true.
  if (!sender.Server.empty()) {
    auto own = device.ID();
    std::string own_user = own ? own->User : "";
    // Compares the user part alone, against both the own phone number and the own LID, so another
    // device of the same account still counts as the own sender.
    if (sender.User != own_user && sender.User != device.GetLID().User) {
      key.set_fromme(false);
      // In a one-to-one chat the remote address already identifies the sender. Elsewhere, as in a
      // group, the participant is needed and is written without its device part.
      if (chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
          chat.Server != types::MessengerServer) {
        key.set_participant(sender.ToNonAD().String());
      }
    }
  }
  return key;
}

// Builds the request and sends nothing. The message wanted is named by the key from
// BuildMessageKey, so chat and sender follow the rules there.
E2EMessage Sender::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id) const {
  E2EMessage m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PeerDataOperationRequestType::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(chat, sender, id);
  return m;
}

// Returns the exact bytes written, which awaitSendAck needs to repeat the send after a lost
// connection without encrypting again. The time taken is recorded on failure too.
base::Result<binary::Bytes> Sender::writeMessageStanza(const base::Context& ctx, const binary::Node& stanza,
                                                       SendTimings& timings) {
  auto start = clock_->Now();
  auto data = deps_.send_node_and_get_data(ctx, stanza);
  timings.NodeSend = clock_->Now() - start;
  if (!data) return base::Fail(base::Wrap("failed to send message node", data.error()));
  return data;
}

}  // namespace corvimbel
