// What the sending and media tests reach of a client: its Sender and its Media, to
// drive one stanza path or the media connection without a whole SendMessage or upload.
#pragma once

#include "corvimbel/client/client.h"
#include "corvimbel/client/media.h"
#include "corvimbel/client/send.h"

namespace corvimbel {

struct SendSeam {
  static Sender& SenderOf(Client& c) { return *c.sender_; }
  static Media& MediaOf(Client& c) { return *c.media_; }
};

}  // namespace corvimbel
