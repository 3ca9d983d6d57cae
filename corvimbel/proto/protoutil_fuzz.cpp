// libFuzzer entry: protobuf messages as they come from the network. The first byte
// picks the message type, the rest is the encoding. Unmarshal must return for any
// bytes; a message it accepts has every required field set, serialises through
// Marshal, and that encoding reads back to a message with the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvimbel/proto/protoutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace pb = corvimbel::proto;

namespace {

std::unique_ptr<google::protobuf::Message> make(uint8_t kind) {
  switch (kind % 6) {
    case 0:
      return std::make_unique<WAWebProtobufsE2E::Message>();
    case 1:
      return std::make_unique<WAWebProtobufsWa6::ClientPayload>();
    case 2:
      return std::make_unique<WAWebProtobufsWa6::HandshakeMessage>();
    case 3:
      return std::make_unique<WAWebProtobufsServerSync::SyncdPatch>();
    case 4:
      return std::make_unique<WAWebProtobufsServerSync::SyncdSnapshot>();
    default:
      return std::make_unique<WAWebProtobufsHistorySync::HistorySync>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto m = make(data[0]);
  if (!pb::Unmarshal(bytes, m.get())) {
    if (m->ByteSizeLong() != 0) abort();  // left cleared on failure
    return 0;
  }
  if (!pb::FindMissingRequired(*m).empty()) abort();
  (void)pb::Text(*m);
  auto once = pb::Marshal(*m);
  if (!once) abort();
  auto m2 = make(data[0]);
  if (!pb::Unmarshal(*once, m2.get())) abort();
  auto twice = pb::Marshal(*m2);
  if (!twice || *twice != *once) abort();
  return 0;
}
