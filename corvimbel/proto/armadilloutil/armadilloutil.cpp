/*
 * Decodes a versioned sub-protocol into a typed message and refuses a version the caller did not
 * ask for. DecodeFB and DecodeIG take the application payload out of a transport payload and hand
 * it, with their layer's version, to the shared Unmarshal. That compares versions first and passes
 * the bytes to the general parser only when they agree.
 */
#include "corvimbel/proto/armadilloutil/armadilloutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "corvimbel/proto/protoutil.h"

namespace corvimbel::proto::armadilloutil {

const base::Error ErrUnsupportedVersion("unsupported subprotocol version");

std::string TypeName(const google::protobuf::Descriptor* d) {
  // The schema folder is the first element of the file's registered name.
  std::string_view file = d->file()->name();
  std::string_view folder = file.substr(0, file.find('/'));
  std::string local = d->full_name();
  // The full name starts with the package and a dot, so for package WAMsgApplication 16 + 1
  // characters go and MessageApplication remains. Without a package there is no dot to drop.
  if (const std::string& pkg = d->file()->package(); !pkg.empty()) local.erase(0, pkg.size() + 1);
  std::replace(local.begin(), local.end(), '.', '_');
  return fmt::format("*{}.{}", folder, local);
}

base::Status Unmarshal(google::protobuf::Message* target, const WACommon::SubProtocol* sub, int32_t expected_version) {
  // An absent sub-protocol counts as version 0, so it fails against an expected 2 or 3 before its
  // payload is looked at.
  const int32_t version = sub != nullptr ? sub->version() : 0;
  if (version != expected_version) {
    return base::Fail(base::Error(fmt::format("{} {} in {} (expected {})", ErrUnsupportedVersion.What(), version,
                                              TypeName(target->GetDescriptor()), expected_version),
                                  ErrUnsupportedVersion));
  }
  return corvimbel::proto::Unmarshal(sub != nullptr ? std::string_view(sub->payload()) : std::string_view(), target);
}

namespace {

const WACommon::SubProtocol* ApplicationPayload(const WAMsgTransport::MessageTransport_Payload* payload) {
  // The has check is needed because the plain accessor returns a default instance for an unset
  // field, which would hide its absence.
  return payload != nullptr && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
}

}  // namespace

base::Result<WAMsgApplication::MessageApplication> DecodeFB(const WAMsgTransport::MessageTransport_Payload* payload) {
  return Unmarshal<WAMsgApplication::MessageApplication>(ApplicationPayload(payload), kMessageApplicationVersion);
}

base::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* payload) {
  return Unmarshal<InstamadilloTransportPayload::TransportPayload>(ApplicationPayload(payload),
                                                                   kTransportPayloadVersion);
}

}  // namespace corvimbel::proto::armadilloutil
