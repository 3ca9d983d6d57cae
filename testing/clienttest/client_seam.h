// What tests reach of a client beyond its public operations: its options, to turn a
// switch between two steps on one set of sessions or on a client a fixture has already
// made, and the event dispatch, to feed events as if the client had noticed them.
#pragma once

#include "corvimbel/client/client.h"

namespace corvimbel {

struct ClientSeam {
  static ClientOptions& Options(Client& c) { return c.opts_; }
  static bool Dispatch(Client& c, const Event& evt) { return c.DispatchEvent(evt); }
};

}  // namespace corvimbel
