// When a received stanza is acknowledged. The program acknowledges everything as
// soon as its handler starts; the synchronous mode, which waits for the handler and
// can withhold the ack so that the server sends the stanza again, stays available.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"

namespace corvimbel {

Receiver::AckFunc Receiver::MaybeDeferredAck(const base::Context& ctx, const binary::Node& node) {
  if (!opts_.SynchronousAck) {
    // Queued for the wire at once; nothing waits for the write.
    SendAck(ctx, node);
    return [](bool) {};
  }
  return [this, ctx, node](bool cancelled) {
    if (ctx.Done() || cancelled) {
      log_->Debugf("Not sending ack for node ctx_err={} cancelled={} node_tag={}",
                   ctx.Err() ? ctx.Err().What() : "<nil>", cancelled, node.Tag);
      return;
    }
    SendAck(ctx, node);
  };
}

}  // namespace corvimbel
