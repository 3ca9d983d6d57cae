// Event records of calls: one record per kind of call stanza child. Data is that child
// node; the call's meta fields are reachable directly (offer.CallID).
#pragma once

#include <string>

#include "corvimbel/events/event.h"
#include "corvimbel/types/user.h"

namespace corvimbel::events {

struct CallOffer : types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr Kind kKind = Kind::CallOffer;
  NodePtr Data;
};

struct CallAccept : types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr Kind kKind = Kind::CallAccept;
  NodePtr Data;
};

struct CallPreAccept : types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr Kind kKind = Kind::CallPreAccept;
  NodePtr Data;
};

struct CallTransport : types::BasicCallMeta, types::CallRemoteMeta {
  static constexpr Kind kKind = Kind::CallTransport;
  NodePtr Data;
};

struct CallOfferNotice : types::BasicCallMeta {
  static constexpr Kind kKind = Kind::CallOfferNotice;
  std::string Media;  // "media"
  std::string Type;   // "type"
  NodePtr Data;
};

struct CallRelayLatency : types::BasicCallMeta {
  static constexpr Kind kKind = Kind::CallRelayLatency;
  NodePtr Data;
};

struct CallTerminate : types::BasicCallMeta {
  static constexpr Kind kKind = Kind::CallTerminate;
  std::string Reason;  // "reason"
  NodePtr Data;
};

struct CallReject : types::BasicCallMeta {
  static constexpr Kind kKind = Kind::CallReject;
  NodePtr Data;
};

// A call stanza whose child was not recognised.
struct UnknownCallEvent {
  static constexpr Kind kKind = Kind::UnknownCallEvent;
  NodePtr Node;  // the whole stanza
};

}  // namespace corvimbel::events
