// Who sent an incoming stanza and where: the addressing attributes shared by
// messages, receipts and chat states, with the sender's other identity (LID or phone
// number) where the server tells it.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"

namespace corvimbel {

namespace {

// Hosted accounts are addressed like ordinary ones once they reach us.
types::JID Unhosted(types::JID j) {
  if (j.Server == types::HostedServer) {
    j.Server = types::DefaultUserServer;
  } else if (j.Server == types::HostedLIDServer) {
    j.Server = types::HiddenUserServer;
  }
  return j;
}

// The recipients of the own account's broadcast-list message, one per "to" child.
// A broken child still yields its pair: the list is informative only.
std::vector<types::BroadcastRecipient> BroadcastRecipientsOf(const binary::Node& participants) {
  std::vector<types::BroadcastRecipient> out;
  for (const auto& to : participants.GetChildren()) {
    if (to.Tag != "to") continue;
    auto ag = to.AttrGetter();
    types::JID jid = ag.OptionalJIDOrEmpty("jid");
    if (jid.Server == types::HiddenUserServer) {
      out.push_back({jid, ag.OptionalJIDOrEmpty("peer_recipient_pn")});
    } else {
      out.push_back({ag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
    }
  }
  return out;
}

}  // namespace

base::Result<types::MessageSource> Receiver::ParseMessageSource(const binary::Node& node,
                                                                bool participant_required) const {
  auto own = store_ ? store_->ID() : std::nullopt;
  if (!own || own->IsZero()) return base::Fail(ErrNotLoggedIn);
  types::JID own_lid = store_->LID();
  auto is_own_user = [&](const types::JID& j) {
    return j.User == own->User || (!own_lid.IsZero() && j.User == own_lid.User);
  };

  types::MessageSource src;
  auto ag = node.AttrGetter();
  types::JID from = ag.JID("from");
  src.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));
  std::vector<base::Error> errors;

  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = ag.GetJID("participant", participant_required).first;
    src.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    if (src.SenderAlt.IsZero() && src.AddressingMode.Value != "lid") {
      src.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    src.IsFromMe = !src.Sender.IsZero() && is_own_user(src.Sender);
    if (from.Server == types::BroadcastServer) {
      src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, found] = node.GetOptionalChildByTag("participants");
      if (src.IsFromMe && found) src.BroadcastRecipients = BroadcastRecipientsOf(participants);
    }
    errors = ag.Errors();
  } else if (from.Server == types::NewsletterServer) {
    src.Chat = from;
    src.Sender = from;
    errors = ag.Errors();
  } else if (!from.IsZero() && is_own_user(from)) {
    // Another device of the own account sent a one-to-one message.
    src.IsFromMe = true;
    src.Sender = Unhosted(from);
    auto [recipient, has_recipient] = ag.GetJID("recipient", false);
    src.Chat = has_recipient ? recipient : src.Sender.ToNonAD();
    if (src.Chat.Server == types::HiddenUserServer || src.Chat.Server == types::HostedLIDServer) {
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    } else {
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
    }
    errors = ag.Errors();
  } else if (from.IsBot()) {
    src.Sender = from;
    // The chat a bot answers in is named by its meta child (or the stanza itself).
    auto mag = node.GetChildByTag("meta").AttrGetter();
    auto [target, has_target] = mag.GetJID("target_chat_jid", false);
    src.Chat = has_target ? target.ToNonAD() : from;
    errors = mag.Errors();
  } else {
    src.Sender = Unhosted(from);
    src.Chat = src.Sender.ToNonAD();
    src.SenderAlt = ag.OptionalJIDOrEmpty(src.Sender.Server == types::HiddenUserServer ? "sender_pn" : "sender_lid");
    errors = ag.Errors();
  }
  if (!src.SenderAlt.IsZero() && src.SenderAlt.Device == 0) src.SenderAlt.Device = src.Sender.Device;
  if (!errors.empty()) return base::Fail(binary::ErrorList{std::move(errors)}.AsError());
  return src;
}

}  // namespace corvimbel
