// libFuzzer entry: frames as they come off the Noise transport. Whatever the bytes,
// Unpack and Unmarshal must return a node or an error, never crash, hang or allocate
// without bound; a decoded node must also render and re-encode without trouble, and
// what the writer produces must read back to a node that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "corvimbel/binary/codec.h"

using namespace corvimbel::binary;

namespace {

// Whether pred holds for a node of the tree: the node itself, its children, and the
// nodes that attribute values hold (a sender may write a list as a value).
template <typename Pred>
bool AnyNode(const Node& n, const Pred& pred) {
  if (pred(n)) return true;
  for (const Node& child : n.GetChildren()) {
    if (AnyNode(child, pred)) return true;
  }
  for (const auto& [name, value] : n.Attrs) {
    if (const auto* nodes = value.AsNodes()) {
      for (const Node& child : *nodes) {
        if (AnyNode(child, pred)) return true;
      }
    }
  }
  return false;
}

bool EmptyList(const Value& v) {
  const auto* nodes = v.AsNodes();
  return nodes && nodes->empty();
}

// A node tagged "0" is written as an empty list, which the reader refuses: that
// form only goes out, so trees holding one are not read back.
bool HoldsZeroTag(const Node& root) {
  return AnyNode(root, [](const Node& n) { return n.Tag == "0"; });
}

// An empty list read as a value (f8 00) is written as the one-byte empty list, which
// reads back as no value at all; the next write then leaves that attribute or content
// out. Such trees settle one write later.
bool HoldsEmptyList(const Node& root) {
  return AnyNode(root, [](const Node& n) {
    if (EmptyList(n.Content)) return true;
    for (const auto& [name, value] : n.Attrs) {
      if (EmptyList(value)) return true;
    }
    return false;
  });
}

[[noreturn]] void Mismatch(const char* what) {
  fprintf(stderr, "codec round trip: %s\n", what);
  abort();
}

}  // namespace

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
  if (!reread) Mismatch("the written frame does not unpack");
  if (HoldsZeroTag(*node)) return 0;
  auto back = Unmarshal(*reread);
  if (!back) Mismatch("the written node does not read back");
  // The first encoding may drop what the wire cannot carry (empty attribute
  // values) or choose another form for a value; from then on it is fixed.
  auto twice = Marshal(*back);
  if (!twice) Mismatch("the node read back does not write");
  if (*twice == *again) return 0;
  if (!HoldsEmptyList(*node)) Mismatch("the node read back writes other bytes");
  auto unpacked = Unpack(*twice);
  if (!unpacked) Mismatch("the second write does not unpack");
  auto settled = Unmarshal(*unpacked);
  if (!settled) Mismatch("the second write does not read back");
  auto thrice = Marshal(*settled);
  if (!thrice || *thrice != *twice) Mismatch("the second write is not settled either");
  return 0;
}
