// Version-checked decoding of the sub-protocols of the Messenger/Instagram interop
// message family. Every decoding of a WACommon.SubProtocol into a typed message goes
// through Unmarshal, which checks the schema version before it parses.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/error.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace corvimbel::proto::armadilloutil {

// The sub-protocol's version differs from the one the caller expects. Every layer of
// the interop family wraps this same value, so callers test for it with err.Is().
extern const base::Error ErrUnsupportedVersion;  // "unsupported subprotocol version"

// The schema version of each interop layer.
inline constexpr int32_t kMessageApplicationVersion = 2;  // WAMsgApplication.MessageApplication
inline constexpr int32_t kTransportPayloadVersion = 3;    // InstamadilloTransportPayload.TransportPayload
inline constexpr int32_t kSubProtocolVersion = 1;         // consumer, multi-device, armadillo

// The name by which errors refer to a message type: "*<schema folder>.<Type>", nested
// types joined with "_" (e.g. "*waMsgApplication.MessageApplication").
std::string TypeName(const google::protobuf::Descriptor* d);

// Checks that sub's version (0 when sub or its version is absent) equals
// expected_version, then parses sub's payload (empty when absent) into *target. On a
// version mismatch *target is left untouched and the error, which wraps
// ErrUnsupportedVersion, reads "unsupported subprotocol version <found> in <type>
// (expected <expected>)". Bytes that do not parse give the run time's parse error
// unchanged (corvimbel::proto::ErrInvalidWireFormat); *target must then not be used.
base::Status Unmarshal(google::protobuf::Message* target, const WACommon::SubProtocol* sub, int32_t expected_version);

// The same into a new message of type M.
template <class M>
base::Result<M> Unmarshal(const WACommon::SubProtocol* sub, int32_t expected_version) {
  M target;
  if (auto st = Unmarshal(&target, sub, expected_version); !st) return std::unexpected(st.error());
  return target;
}

// The Messenger application message of a transport payload (version 2). payload may be
// null; an absent payload or application payload counts as version 0.
base::Result<WAMsgApplication::MessageApplication> DecodeFB(const WAMsgTransport::MessageTransport_Payload* payload);
// The Instagram transport payload of a transport payload (version 3).
base::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* payload);

}  // namespace corvimbel::proto::armadilloutil
