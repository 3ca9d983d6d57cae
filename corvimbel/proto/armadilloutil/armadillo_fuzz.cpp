// libFuzzer entry: the interop (Messenger and Instagram) payloads inside a transport
// message. The first byte picks the decoder, the rest is a MessageTransport.Payload.
// The decoders must return for any bytes; a version other than the expected one is
// always the unsupported-version error, and a decoded message re-encodes to bytes
// that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvimbel/proto/armadilloutil/armadilloutil.h"
#include "corvimbel/proto/protoutil.h"

namespace au = corvimbel::proto::armadilloutil;
namespace pb = corvimbel::proto;

namespace {

template <class M>
void check(const base::Result<M>& got, int32_t found, int32_t expected) {
  if (found != expected) {
    if (got || !got.error().Is(au::ErrUnsupportedVersion)) abort();
    return;
  }
  if (!got) return;
  auto bytes = pb::Marshal(*got);
  if (!bytes) abort();
  auto again = pb::Parse<M>(*bytes);
  if (!again) abort();
  auto twice = pb::Marshal(*again);
  if (!twice || *twice != *bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto payload = pb::Parse<WAMsgTransport::MessageTransport_Payload>(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!payload) return 0;
  int32_t version = payload->has_applicationpayload() ? payload->applicationpayload().version() : 0;
  switch (data[0] % 3) {
    case 0:
      check(au::DecodeFB(&*payload), version, au::kMessageApplicationVersion);
      break;
    case 1:
      check(au::DecodeIG(&*payload), version, au::kTransportPayloadVersion);
      break;
    default: {
      const WACommon::SubProtocol* sub = payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
      check(au::Unmarshal<WAMsgApplication::MessageApplication>(sub, au::kSubProtocolVersion), version,
            au::kSubProtocolVersion);
    }
  }
  return 0;
}
