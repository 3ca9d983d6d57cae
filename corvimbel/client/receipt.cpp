// Receipts from other devices: delivered, read, played and the rest become Receipt
// events (a group's grouped receipt one per reader); a device that could not decrypt
// our message gets its retry answer. Every receipt is acknowledged.
#include "corvimbel/client/ack.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"

namespace corvimbel {

base::Result<Receiver::ParsedReceipt> Receiver::parseReceipt(const binary::Node& node) const {
  auto src = ParseMessageSource(node, false);
  if (!src) return base::Fail(src.error());
  ParsedReceipt out;
  events::Receipt& r = out.receipt;
  static_cast<types::MessageSource&>(r) = std::move(*src);
  auto ag = node.AttrGetter();
  r.Timestamp = ag.UnixTime("t");
  r.Type = types::ReceiptType(ag.OptionalString("type"));
  r.MessageSender = ag.OptionalJIDOrEmpty("recipient");

  if (r.IsGroup && r.Sender.IsZero()) {
    // Without a participant the readers are listed inside, each with its own time,
    // so the stanza's own "t" does not matter here.
    out.participants = node.GetChildrenByTag("participants");
    if (out.participants.empty()) {
      return base::Fail(ElementMissingError{"participants", "grouped receipt"}.AsError());
    }
    return out;
  }

  std::string id = ag.String("id");
  if (!ag.OK()) {
    return base::Fail(
        base::Error("failed to parse read receipt attrs: " + binary::ErrorList{ag.Errors()}.Text(), ag.Error()));
  }
  r.MessageIDs.push_back(id);
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      auto it = item.Attrs.find("id");
      if (it == item.Attrs.end()) continue;
      if (const std::string* more = it->second.AsString()) r.MessageIDs.push_back(*more);
    }
  }
  return out;
}

bool Receiver::handleGroupedReceipt(events::Receipt receipt, const binary::Node& participants) {
  auto pag = participants.AttrGetter();
  std::string key = pag.OptionalString("key");
  std::string message_id = pag.OptionalString("message_id");
  receipt.MessageIDs = {key.empty() ? message_id : key};
  bool failed = false;
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      log_->Warnf("Unexpected node in grouped receipt participants: {}", child.String());
      continue;
    }
    events::Receipt one = receipt;
    auto ag = child.AttrGetter();
    std::string type = ag.OptionalString("type");
    if (!type.empty() && type != "delivery") one.Type = types::ReceiptType(type);
    one.Timestamp = ag.UnixTime("t");
    one.Sender = ag.JID("jid");
    if (!ag.OK()) {
      log_->Warnf("Failed to parse user node {} in grouped receipt: {}", child.String(),
                  binary::ErrorList{ag.Errors()}.Text());
      continue;
    }
    failed = DispatchEvent(Event(std::make_shared<const events::Receipt>(std::move(one)))) || failed;
  }
  return failed;
}

void Receiver::HandleReceipt(const base::Context& ctx, const binary::Node& node) {
  auto parsed = parseReceipt(node);
  if (!parsed) {
    log_->Warnf("Failed to parse receipt: {}", parsed.error().What());
    // Even with synchronous acks: nothing a handler says changes this answer.
    if (!deps_.go([this, ctx, node] { SendAck(ctx, node, NackParsingError); })) {
      log_->Debugf("Not sending error ack for receipt: the client is stopping");
    }
    return;
  }
  if (!parsed->participants.empty()) {
    auto ack = MaybeDeferredAck(ctx, node);
    bool cancelled = false;
    for (const auto& participants : parsed->participants) {
      cancelled = handleGroupedReceipt(parsed->receipt, participants);
    }
    ack(cancelled);
    return;
  }
  auto evt = std::make_shared<const events::Receipt>(std::move(parsed->receipt));
  if (evt->Type == types::ReceiptTypeRetry) {
    // The retry answer acknowledges the stanza itself.
    backgroundIfAsyncAck([this, ctx, evt, node] { deps_.handle_retry_receipt(ctx, *evt, node); });
    DispatchEvent(Event(evt));
    return;
  }
  auto ack = MaybeDeferredAck(ctx, node);
  ack(DispatchEvent(Event(evt)));
}

}  // namespace corvimbel
