// The send paths of every chat that is not a one-to-one chat: groups and the status
// broadcast list (one sender-key ciphertext for all members, with the sender key's
// distribution message encrypted pairwise for every member device), newsletters
// (plaintext, no end-to-end encryption) and peer messages to the own primary phone;
// and who receives a status update.
#include <algorithm>
#include <unordered_set>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/send.h"
#include "corvimbel/store/signal.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

namespace {

using E2E = WAWebProtobufsE2E::Message;

// Sender-key ciphertexts of these kinds carry no reporting token.
bool TakesReportingToken(const E2E& msg) {
  // Outside the excluded kinds a message still needs a message secret: a bare conversation without
  // context info gives false.
  return !msg.has_reactionmessage() && !msg.has_encreactionmessage() && !msg.has_enceventresponsemessage() &&
         !msg.has_pollupdatemessage() && msg.has_messagecontextinfo() && msg.messagecontextinfo().has_messagesecret();
}

// The new content of a newsletter edit: the edited message's protocol message's
// edited message; none when a link of that chain is missing.
const E2E* NewsletterEditContent(const E2E& msg) {
  // An unset editedmessage() reads as protobuf's default instance, so this one check also covers a
  // message that is no edit at all.
  if (!msg.editedmessage().has_message()) return nullptr;
  const E2E& inner = msg.editedmessage().message();
  if (!inner.has_protocolmessage() || !inner.protocolmessage().has_editedmessage()) return nullptr;
  // The pointer leads into msg, so it may not be used after msg is gone.
  return &inner.protocolmessage().editedmessage();
}

}  // namespace

// Encrypts the text once for the whole chat and returns with it the distribution message that lets
// a device read it. The distribution is created before GroupEncrypt advances the sender key, so it
// describes the state this very message is encrypted from; in the reverse order a new device would
// get a key that starts after the message.
base::Result<Sender::GroupCiphertext> Sender::encryptForGroup(const base::Context& ctx, const std::string& id,
                                                              const types::JID& chat, const std::string& plaintext) {
  // The sender key is always named after the own LID, whatever the group's
  // addressing mode, so members find it under the same sender however they see us.
  const std::string group = chat.String();
  const store::SignalAddress self = store::NewSignalAddress(store_->GetLID());
  const std::string where = id + " to " + group;
  // One hold of the lock spans creating the distribution and encrypting, so no other holder can
  // change the sender key between the two steps.
  base::MutexLock signal_lock(signal_lock_);
  auto skdm = store::CreateSenderKeyDistribution(*store_, store::SignalContext(ctx), group, self);
  if (!skdm) {
    return base::Fail(base::Wrap("failed to create sender key distribution message to send " + where, skdm.error()));
  }
  E2E dist;
  auto* d = dist.mutable_senderkeydistributionmessage();
  d->set_groupid(group);
  d->set_axolotlsenderkeydistributionmessage(*skdm);
  GroupCiphertext out;
  // The distribution is stored without padding; in this method only the group plaintext goes
  // through padMessage.
  if (!dist.SerializeToString(&out.DistributionPlaintext)) {
    return base::Fail(base::Error("failed to marshal sender key distribution message to send " + where +
                                  ": message could not be serialised"));
  }
  auto ct = store::GroupEncrypt(*store_, store::SignalContext(ctx), group, self, padMessage(plaintext));
  if (!ct) {
    return base::Fail(base::Wrap("failed to encrypt group message to send " + where, ct.error()));
  }
  out.SKMsg = std::move(*ct);
  return out;
}

void Sender::finishGroupStanza(binary::Node& node, const std::string& phash, const std::string& skmsg, const E2E& msg,
                               const std::string& plaintext, const std::string& id, const types::JID& own,
                               const types::JID& chat) const {
  node.Attrs["phash"] = phash;
  binary::Attrs enc_attrs{{"v", "2"}, {"type", "skmsg"}};
  if (auto mt = getMediaTypeFromMessage(msg); !mt.empty()) enc_attrs["mediatype"] = mt;
  std::vector<binary::Node> children;
  // Copies the children the node already has, such as pairwise copies, so that the sender-key enc
  // and then the token follow them. A node without child nodes starts from an empty list.
  if (const auto* existing = node.Content.AsNodes()) children = *existing;
  children.push_back(binary::Node{"enc", std::move(enc_attrs), ToBytes(skmsg)});
  if (opts_.SendReportingTokens && TakesReportingToken(msg)) {
    children.push_back(getMessageReportingToken(plaintext, msg, id, own, chat));
  }
  node.Content = std::move(children);
}

// An ordinary message is sent whole, an edit sends just its new content with edit "3", and a
// revoke sends no content with edit "8". The stanza type is taken from the outer message, the
// mediatype from the content actually sent.
base::Result<binary::Node> Sender::newsletterNode(const std::string& id, const E2E* message,
                                                  const std::string& media_id, SendTimings& timings,
                                                  const types::JID& to) const {
  // Stands in for a null message so that the attribute code can read fields; content keeps the
  // null, so marshalMessage still learns that there is nothing to send.
  static const E2E kNoMessage;
  const E2E& msg = message ? *message : kNoMessage;
  binary::Attrs attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(msg)}};
  if (!media_id.empty()) attrs["media_id"] = media_id;
  const E2E* content = message;
  if (msg.has_editedmessage()) {
    attrs["edit"] = "3";
    // Null when the edit's chain is broken; the stanza then still goes out as an edit, with no
    // mediatype.
    content = NewsletterEditContent(msg);
  } else if (msg.has_protocolmessage() &&
             msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage_Type_REVOKE) {
    attrs["edit"] = "8";
    content = nullptr;
  }
  auto start = clock_->Now();
  auto plain = marshalMessage(to, content);
  // Recorded before the error check, so a failed marshal is timed as well.
  timings.Marshal = clock_->Now() - start;
  if (!plain) return base::Fail(plain.error());
  binary::Attrs pt_attrs;
  if (content) {
    if (auto mt = getMediaTypeFromMessage(*content); !mt.empty()) pt_attrs["mediatype"] = mt;
  }
  binary::Node plaintext{"plaintext", std::move(pt_attrs), ToBytes(plain->Plaintext)};
  return binary::Node{"message", std::move(attrs), std::vector<binary::Node>{std::move(plaintext)}};
}

base::Result<Sender::SentStanza> Sender::sendNewsletter(const base::Context& ctx, const std::string& id, const E2E* msg,
                                                        const std::string& media_id, SendTimings& timings,
                                                        const types::JID& to) {
  auto node = newsletterNode(id, msg, media_id, timings, to);
  if (!node) return base::Fail(node.error());
  auto data = writeMessageStanza(ctx, *node, timings);
  if (!data) return base::Fail(data.error());
  // A newsletter has no participant list to hash.
  return SentStanza{{}, std::move(*data)};
}

// A successful result holds at least one entry, and an entry marked as default stands first.
// getStatusBroadcastRecipients relies on both when it reads front().
base::Result<std::vector<types::StatusPrivacy>> Sender::GetStatusPrivacy(const base::Context& ctx) {
  const std::vector<types::StatusPrivacy> fallback{
      types::StatusPrivacy{types::StatusPrivacyType{"contacts"}, {}, true}};
  IqRequest q;
  q.Namespace = "status";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"privacy", {}, {}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) {
    // Only item-not-found means that no setting exists. Other errors are passed on, since taking
    // them for the fallback could send a status to contacts whom the real setting leaves out.
    if (IsIQError(resp.error(), ErrIQItemNotFound())) return fallback;
    return base::Fail(resp.error());
  }
  std::vector<types::StatusPrivacy> out;
  const binary::Node& privacy = resp->GetChildByTag("privacy");
  for (const binary::Node& list : privacy.GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    types::StatusPrivacy entry;
    entry.IsDefault = ag.OptionalBool("default");
    entry.Type = types::StatusPrivacyType{ag.String("type")};
    for (const binary::Node& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto it = user.Attrs.find("jid");
      if (it == user.Attrs.end()) continue;
      if (const types::JID* j = it->second.AsJID()) entry.List.push_back(*j);
    }
    // Checked once per list: a list without a type fails the whole call instead of yielding an
    // entry with an empty type.
    if (!ag.OK()) return base::Fail(ag.Error());
    out.push_back(std::move(entry));
    // Moves a default entry to the front as soon as it is read: whitelist, then blacklist as
    // default, becomes blacklist, whitelist. If several are marked, the last one read ends up in
    // front.
    if (out.back().IsDefault) std::swap(out.front(), out.back());
  }
  if (out.empty()) return fallback;
  return out;
}

base::Result<std::vector<types::JID>> Sender::getStatusBroadcastRecipients(const base::Context& ctx) {
  auto privacy = GetStatusPrivacy(ctx);
  if (!privacy) return base::Fail(base::Wrap("failed to get status privacy", privacy.error()));
  const types::StatusPrivacy& setting = privacy->front();
  // A whitelist is used as it stands, so its members need not be contacts and the contact store is
  // not asked.
  if (setting.Type == types::StatusPrivacyTypeWhitelist) return setting.List;
  auto contacts_store = store_->Contacts();
  if (!contacts_store)
    return base::Fail(base::Error("failed to get contact list from db: the device has no contact store"));
  auto contacts = contacts_store->GetAllContacts(ctx);
  if (!contacts) return base::Fail(base::Wrap("failed to get contact list from db", contacts.error()));
  std::unordered_set<types::JID> excluded;
  // For other types the set stays empty, so each contact with a full name is taken.
  if (setting.Type == types::StatusPrivacyTypeBlacklist) excluded.insert(setting.List.begin(), setting.List.end());
  std::vector<types::JID> out;
  for (const auto& [jid, info] : *contacts) {
    if (!info.FullName.empty() && !excluded.contains(jid)) out.push_back(jid);
  }
  return out;
}

base::Result<std::vector<types::JID>> Sender::getBroadcastListParticipants(const base::Context& ctx,
                                                                           const types::JID& jid) {
  // Refused before any query goes to the server.
  if (jid.User != "status" || jid.Server != types::BroadcastServer) {
    return base::Fail(base::Error("sending to non-status broadcast lists is not yet supported"));
  }
  auto list = getStatusBroadcastRecipients(ctx);
  if (!list) return base::Fail(list.error());
  auto own = store_->ID();
  if (!own || own->Server.empty()) return base::Fail(ErrNotLoggedIn);
  types::JID self = own->ToNonAD();
  // The own account's other devices see the status too.
  if (std::none_of(list->begin(), list->end(), [&](const types::JID& j) { return j.User == self.User; })) {
    // Reached only when no entry has the own user part, so a whitelist that already names the own
    // account does not get it twice.
    list->push_back(self);
  }
  return list;
}

}  // namespace corvimbel
