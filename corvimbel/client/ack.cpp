#include "corvimbel/client/ack.h"

#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/types/botmap.h"

namespace corvimbel {

namespace {

void CopyAttr(const binary::Node& from, binary::Attrs& to, std::string_view key, std::string_view as) {
  auto it = from.Attrs.find(key);
  if (it != from.Attrs.end()) to[as] = it->second;
}

}  // namespace

binary::Node buildAckNode(const binary::Node& node, int code) {
  binary::Attrs attrs;
  attrs["class"] = node.Tag;
  CopyAttr(node, attrs, "id", "id");
  CopyAttr(node, attrs, "from", "to");
  CopyAttr(node, attrs, "participant", "participant");
  auto rec = node.Attrs.find("recipient");
  if (rec != node.Attrs.end()) {
    attrs["recipient"] = rec->second;
    const types::JID* j = rec->second.AsJID();
    if (j && j->Server == types::BotServer && node.Tag == "message") {
      const auto& bots = types::BotPhoneJIDs();
      if (auto b = bots.find(*j); b != bots.end()) attrs["recipient"] = b->second;
    }
  }
  if (node.Tag != "message") CopyAttr(node, attrs, "type", "type");
  if (code != 0) attrs["error"] = code;
  return binary::Node{"ack", std::move(attrs), {}};
}

binary::Node buildMessageReceiptNode(const types::MessageInfo& info, const binary::Node& node) {
  binary::Attrs attrs;
  attrs["id"] = info.ID;
  auto from = node.Attrs.find("from");
  attrs["to"] = from != node.Attrs.end() ? from->second : binary::Value(info.Chat);
  CopyAttr(node, attrs, "recipient", "recipient");
  CopyAttr(node, attrs, "participant", "participant");
  if (info.IsFromMe) {
    attrs["type"] = info.Type == "peer_msg" ? types::ReceiptTypePeerMsg.Value : types::ReceiptTypeSender.Value;
  } else {
    attrs["type"] = types::ReceiptTypeInactive.Value;
  }
  return binary::Node{"receipt", std::move(attrs), {}};
}

binary::Node buildProtocolReceiptNode(const std::string& id, const types::ReceiptType& type, const types::JID& own) {
  return binary::Node{"receipt", binary::Attrs{{"id", id}, {"type", type.Value}, {"to", own.ToNonAD()}}, {}};
}

void Client::sendAck(const base::Context& ctx, const binary::Node& node, int code) {
  if (auto st = SendNode(ctx, buildAckNode(node, code)); !st) {
    auto id = node.Attrs.find("id");
    log_->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, id != node.Attrs.end() ? id->second.Text() : "",
                st.error().What());
  }
}

void Client::sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  if (auto st = SendNode(ctx, buildMessageReceiptNode(info, node)); !st) {
    log_->Warnf("Failed to send receipt for {}: {}", info.ID, st.error().What());
  }
}

base::Status Client::SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                                types::ReceiptType type) {
  if (id.empty()) return base::Ok();
  return SendNode(ctx, buildProtocolReceiptNode(id, type, store_->GetJID()));
}

void Client::backgroundIfAsyncAck(std::function<void()> step) {
  if (SynchronousAck) {
    step();
    return;
  }
  connection_->tasks_.Go(std::move(step));
}

}  // namespace corvimbel
