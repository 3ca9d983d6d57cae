/*
 * Builds the answers to incoming stanzas and sends them. The build functions only turn a stanza or
 * message info into a node; the Receiver methods choose one and send it. With SynchronousAck,
 * acknowledgements and message receipts go through send_node and the caller waits for the result.
 * Otherwise SendAnswer queues the frame on the current socket and a callback reports a failure.
 * Both ways end in a warning at worst, whereas the protocol receipt goes through send_node in
 * either mode and returns its status.
 */
#include "corvimbel/client/ack.h"

#include "corvimbel/binary/codec.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/types/botmap.h"

namespace corvimbel {

namespace {

// An attribute missing from the stanza stays missing in the answer and is not sent as an empty
// one. The value is copied as it is, so an address remains an address.
void CopyAttr(const binary::Node& from, binary::Attrs& to, std::string_view key, std::string_view as) {
  auto it = from.Attrs.find(key);
  if (it != from.Attrs.end()) to[as] = it->second;
}

// Sends an answer without waiting for its write: the frame takes its place on the
// socket at once, and failed runs with the error if it does not reach the wire. So an
// answer costs the handler queue no hand-over to a task and no wait.
void SendAnswer(const std::shared_ptr<socket::NoiseSocket>& sock, const log::LoggerPtr& send_log,
                const base::Context& ctx, const binary::Node& node, std::function<void(const base::Error&)> failed) {
  // These early failures call failed before SendAnswer returns, while a write error arrives
  // through the socket's callback. The callbacks therefore capture their log, tag and id by value.
  if (!sock) return failed(ErrNotConnected);
  if (ctx.Done()) return failed(ctx.Err());
  auto data = binary::Marshal(node);
  if (!data) return failed(data.error());
  // The level is tested first so that the node is turned into text only when it will be logged.
  if (send_log->Enabled(base::Level::Debug)) send_log->Debugf("{}", node.String());
  sock->SendFrameAsync(*data, [failed = std::move(failed)](base::Status st) {
    if (!st) failed(st.error());
  });
}

std::string IDOf(const binary::Node& node) {
  auto id = node.Attrs.find("id");
  return id != node.Attrs.end() ? id->second.Text() : "";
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
    // AsJID gives null for a value that is not an address. Such a recipient, and a bot absent from
    // the table, is echoed unchanged.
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
  // The stanza's own "from" goes back as it came; the parsed chat is used only when the stanza
  // lacks it.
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

// With synchronous acknowledgements the answer is waited for, as the handler queue
// waits for it; otherwise nothing waits for it, so it is only queued for the wire.
void Receiver::SendAck(const base::Context& ctx, const binary::Node& node, int code) {
  if (!opts_.SynchronousAck) {
    SendAnswer(deps_.current_socket(), send_log_, ctx, buildAckNode(node, code),
               [log = log_, tag = node.Tag, id = IDOf(node)](const base::Error& err) {
                 log->Warnf("Failed to send acknowledgement for {} {}: {}", tag, id, err.What());
               });
    return;
  }
  if (auto st = deps_.send_node(ctx, buildAckNode(node, code)); !st) {
    log_->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, IDOf(node), st.error().What());
  }
}

void Receiver::sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  if (!opts_.SynchronousAck) {
    SendAnswer(deps_.current_socket(), send_log_, ctx, buildMessageReceiptNode(info, node),
               [log = log_, id = info.ID](const base::Error& err) {
                 log->Warnf("Failed to send receipt for {}: {}", id, err.What());
               });
    return;
  }
  if (auto st = deps_.send_node(ctx, buildMessageReceiptNode(info, node)); !st) {
    log_->Warnf("Failed to send receipt for {}: {}", info.ID, st.error().What());
  }
}

base::Status Receiver::SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                                  const types::ReceiptType& type) {
  // Without an id there is nothing to confirm, so this counts as success and sends nothing.
  if (id.empty()) return base::Ok();
  return deps_.send_node(ctx, buildProtocolReceiptNode(id, type, store_->GetJID()));
}

// Without synchronous acknowledgements the step may run after the caller has returned, so it must
// own whatever it uses.
void Receiver::backgroundIfAsyncAck(std::function<void()> step) {
  if (opts_.SynchronousAck) {
    step();
    return;
  }
  deps_.go(std::move(step));
}

}  // namespace corvimbel
