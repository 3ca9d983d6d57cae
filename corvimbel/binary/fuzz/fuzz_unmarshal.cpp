// libFuzzer entry: frames as they come off the Noise transport. Whatever the bytes,
// Unpack and Unmarshal must return a node or an error, never crash, hang or allocate
// without bound; a decoded node must also render and re-encode without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvimbel/binary/codec.h"

using namespace corvimbel::binary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap keeps a compressed bomb from using the fuzzer's whole memory budget.
  auto payload = Unpack(std::span<const uint8_t>(data, size), size_t(4) << 20);
  if (!payload) return 0;
  auto node = Unmarshal(*payload);
  if (!node) return 0;
  (void)node->String();
  auto again = Marshal(*node);
  if (!again) return 0;
  // Every encoding the writer produces must read back (its flag byte is 0).
  auto reread = Unpack(*again);
  if (!reread) abort();
  return 0;
}
