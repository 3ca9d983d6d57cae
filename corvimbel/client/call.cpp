// Call signalling: every call element becomes one call event for the application.
// The client never answers a call; it only acknowledges the element.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

// Takes the sender and the time from the outer node and the call's own identity from its child,
// which is why it needs both. WithRemote or Plain then moves the result into an event.
types::BasicCallMeta ReadCallMeta(const binary::Node& node, const binary::Node& child) {
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  // The alternate address is the creator's address of the other kind: a creator on
  // HiddenUserServer is paired with caller_pn, a creator on another server with caller_lid. An
  // absent attribute leaves it empty.
  meta.CallCreatorAlt = meta.CallCreator.Server == types::HiddenUserServer ? cag.OptionalJIDOrEmpty("caller_pn")
                                                                           : cag.OptionalJIDOrEmpty("caller_lid");
  meta.CallID = cag.String("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  return meta;
}

types::CallRemoteMeta ReadRemoteMeta(const binary::Node& node) {
  auto ag = node.AttrGetter();
  return types::CallRemoteMeta{ag.String("platform"), ag.String("version")};
}

// T has to derive from both meta records: each cast picks one base of evt, so the assignment fills
// that part and leaves the rest of T alone. Platform and version come from the outer node, while
// Data holds what the caller passes.
template <class T>
T WithRemote(types::BasicCallMeta meta, const binary::Node& node, const events::NodePtr& data) {
  T evt;
  static_cast<types::BasicCallMeta&>(evt) = std::move(meta);
  static_cast<types::CallRemoteMeta&>(evt) = ReadRemoteMeta(node);
  evt.Data = data;
  return evt;
}

template <class T>
T Plain(types::BasicCallMeta meta, const events::NodePtr& data) {
  T evt;
  static_cast<types::BasicCallMeta&>(evt) = std::move(meta);
  evt.Data = data;
  return evt;
}

}  // namespace

void Notifications::HandleCallEvent(const base::Context& ctx, const binary::Node& node) {
  // The ack does not depend on what the event handlers make of the call.
  AckFunc ack = deps_.maybe_deferred_ack(ctx, node);
  const auto& children = node.GetChildren();
  // The element is read further only when it has exactly one child, which also keeps front() below
  // from running on an empty list. Otherwise the application gets the whole element, and the ack
  // still goes out.
  if (children.size() != 1) {
    DispatchEvent(events::UnknownCallEvent{std::make_shared<const binary::Node>(node)});
    ack(false);
    return;
  }
  const binary::Node& child = children.front();
  types::BasicCallMeta meta = ReadCallMeta(node, child);
  auto data = std::make_shared<const binary::Node>(child);
  const std::string& tag = child.Tag;
  if (tag == "offer") {
    DispatchEvent(WithRemote<events::CallOffer>(std::move(meta), node, data));
  } else if (tag == "accept") {
    DispatchEvent(WithRemote<events::CallAccept>(std::move(meta), node, data));
  } else if (tag == "preaccept") {
    DispatchEvent(WithRemote<events::CallPreAccept>(std::move(meta), node, data));
  } else if (tag == "transport") {
    DispatchEvent(WithRemote<events::CallTransport>(std::move(meta), node, data));
  } else if (tag == "offer_notice") {
    auto evt = Plain<events::CallOfferNotice>(std::move(meta), data);
    auto cag = child.AttrGetter();
    evt.Media = cag.String("media");
    evt.Type = cag.String("type");
    DispatchEvent(evt);
  } else if (tag == "relaylatency") {
    DispatchEvent(Plain<events::CallRelayLatency>(std::move(meta), data));
  } else if (tag == "terminate") {
    auto evt = Plain<events::CallTerminate>(std::move(meta), data);
    evt.Reason = child.AttrGetter().String("reason");
    DispatchEvent(evt);
  } else if (tag == "reject") {
    DispatchEvent(Plain<events::CallReject>(std::move(meta), data));
  } else {
    // An unknown tag hands over the whole element rather than the child in data, so the outer
    // attributes stay readable.
    DispatchEvent(events::UnknownCallEvent{std::make_shared<const binary::Node>(node)});
  }
  ack(false);
}

}  // namespace corvimbel
