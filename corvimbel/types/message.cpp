/*
 * Builds the log text of a message source and the debug text of a receipt kind.
 */
#include "corvimbel/types/message.h"

#include "base/error.h"

namespace corvimbel::types {

std::string MessageSource::SourceString() const {
  // Equality covers the device too, so device 3 of the chat's own user still gets the longer form.
  if (Sender == Chat) return Sender.String();
  return Sender.String() + " in " + Chat.String();
}

std::string GoString(const ReceiptType& t) {
  if (t.Value.empty()) return "types.ReceiptTypeDelivered";
  if (t.Value == "read") return "types.ReceiptTypeRead";
  if (t.Value == "read-self") return "types.ReceiptTypeReadSelf";
  if (t.Value == "played") return "types.ReceiptTypePlayed";
  return "types.ReceiptType(" + base::Quote(t.Value) + ")";
}

}  // namespace corvimbel::types
