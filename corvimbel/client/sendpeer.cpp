// The stanza paths that build on the per-device fan-out: a group or status-broadcast
// message (the distribution message pairwise for every member device, then the one
// sender-key ciphertext) and a peer message to the own primary phone over its
// existing session.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/store/signal.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

base::Result<Sender::SentStanza> Sender::sendGroup(const base::Context& ctx,
                                                   const std::vector<types::JID>& participants, const std::string& id,
                                                   const WAWebProtobufsE2E::Message& msg, const types::JID& own,
                                                   const types::JID& chat, SendTimings& timings,
                                                   const StanzaExtras& extras) {
  auto start = clock_->Now();
  // The own-device copy marshalMessage makes for the status broadcast is not used:
  // the own devices get the same distribution message as everybody else.
  auto plain = marshalMessage(chat, &msg);
  timings.Marshal = clock_->Now() - start;
  if (!plain) return base::Fail(plain.error());

  start = clock_->Now();
  auto group = encryptForGroup(ctx, id, chat, plain->Plaintext);
  if (!group) return base::Fail(group.error());
  timings.GroupEncrypt = clock_->Now() - start;

  // Every device of every participant, the own other devices included, gets the
  // distribution message on every send, also when it already holds the sender key:
  // a device added since the last send would otherwise miss it.
  auto prepared =
      prepareMessageNode(ctx, chat, id, msg, participants, group->DistributionPlaintext, std::nullopt, timings, extras);
  if (!prepared) return base::Fail(prepared.error());
  SentStanza out;
  out.PHash = participantListHashV2(prepared->AllDevices);
  finishGroupStanza(prepared->Node, out.PHash, group->SKMsg, msg, plain->Plaintext, id, own, chat);

  auto data = writeMessageStanza(ctx, prepared->Node, timings);
  if (!data) return base::Fail(data.error());
  out.Data = std::move(*data);
  return out;
}

base::Result<binary::Node> Sender::preparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                          const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                          SendTimings& timings) {
  binary::Attrs attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  const auto& pm = msg.protocolmessage();
  if (msg.has_protocolmessage() && pm.has_type() &&
      pm.type() == WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST) {
    attrs["push_priority"] = "high";
  } else if (pm.has_peerdataoperationrequestmessage() &&
             pm.peerdataoperationrequestmessage().has_peerdataoperationrequesttype() &&
             pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
    attrs["push_priority"] = "high_force";
    attrs["privacy_sensitive"] = "1";
  }
  auto start = clock_->Now();
  auto plain = marshalMessage(to, &msg);
  timings.Marshal = clock_->Now() - start;
  if (!plain) return base::Fail(plain.error());
  const std::string& plaintext = plain->Plaintext;

  // The phone's session lives under its LID; without a mapping the address stays
  // empty and the encryption below finds no session.
  types::JID encryption_jid = to;
  if (to.Server == types::DefaultUserServer) {
    auto lids = store_->LIDs();
    if (!lids)
      return base::Fail(base::Error("failed to get LID for PN " + to.String() + ": the device has no LID store"));
    auto lid = lids->GetLIDForPN(ctx, to);
    if (!lid) return base::Fail(base::Wrap("failed to get LID for PN " + to.String(), lid.error()));
    encryption_jid = *lid;
  }

  start = clock_->Now();
  base::Result<EncryptedNode> enc;
  {
    // No pre-keys are fetched: a peer message only goes over an existing session.
    base::MutexLock signal_lock(signal_lock_);
    enc = encryptMessageForDevice(store::SignalContext(ctx), plaintext, std::nullopt, {}, nullptr, encryption_jid);
  }
  timings.DeviceEncrypt = clock_->Now() - start;
  if (!enc) {
    // The cause is described, not wrapped: callers match on this path's own text.
    return base::Fail(base::Error("failed to encrypt peer message for " + to.String() + ": " + enc.error().What()));
  }
  std::vector<binary::Node> children{binary::Node{"meta", {{"appdata", "default"}}, {}}, std::move(enc->Node)};
  if (enc->IsPreKey && !opts_.MessengerConfig) {
    auto identity = makeDeviceIdentityNode();
    if (!identity) return base::Fail(identity.error());
    children.push_back(std::move(*identity));
  }
  return binary::Node{"message", std::move(attrs), std::move(children)};
}

base::Result<Sender::SentStanza> Sender::sendPeerStanza(const base::Context& ctx, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& msg, SendTimings& timings,
                                                        const types::JID& to) {
  auto node = preparePeerMessageNode(ctx, to, id, msg, timings);
  if (!node) return base::Fail(node.error());
  auto data = writeMessageStanza(ctx, *node, timings);
  if (!data) return base::Fail(data.error());
  return SentStanza{{}, std::move(*data)};
}

}  // namespace corvimbel
