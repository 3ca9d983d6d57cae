// What tests reach of a client beyond its public operations: its options, to turn a
// switch between two steps on one set of sessions or on a client a fixture has already
// made, the event dispatch, to feed events as if the client had noticed them, and the
// receiver, whose steps the receive tests drive one by one.
#pragma once

#include "corvimbel/client/client.h"

namespace corvimbel {

struct ClientSeam {
  static ClientOptions& Options(Client& c) { return c.opts_; }
  static bool Dispatch(Client& c, const Event& evt) { return c.DispatchEvent(evt); }
  static Receiver& Receiving(const Client& c) { return *c.receiver_; }
};

}  // namespace corvimbel
