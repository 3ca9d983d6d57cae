// Messenger and Instagram interop messages (version-3 Signal plaintexts): the stanza
// attributes an application message implies. The client only builds such stanzas to
// answer a retry receipt for one of them.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace corvimbel {

// Each text is empty when not set.
struct InteropAttrs {
  std::string StanzaType;       // the stanza's "type"
  std::string EncMediaType;     // the "mediatype" of the "enc" node
  std::string EditMarker;       // "1", "7" or "8"
  std::string DecryptFailMark;  // "hide" or empty
  std::string PollKind;         // "creation" or "vote"
  bool operator==(const InteropAttrs&) const = default;
};

// A decoded application sub-message: a consumer application by its content, an
// armadillo application as a document, anything else as text.
InteropAttrs getAttrsFromFBMessage(const google::protobuf::Message& msg);
InteropAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication& msg);

}  // namespace corvimbel
