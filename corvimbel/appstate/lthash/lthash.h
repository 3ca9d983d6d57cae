// A lattice hash: a summary of a set of values in which adding and removing one value
// are cheap and order does not matter. App state keeps one per collection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvimbel::appstate::lthash {

class LTHash {
 public:
  LTHash(std::string info, uint8_t size) : HKDFInfo(std::move(info)), HKDFSize(size) {}

  // Each value is expanded with HKDF-SHA256 (info, size bytes) and its 16-bit
  // little-endian lanes subtracted from, then added to, base modulo 65536.
  // base must hold HKDFSize bytes.
  void SubtractThenAddInPlace(uint8_t* base, const std::vector<std::string>& subtract,
                              const std::vector<std::string>& add) const;
  template <size_t N>
  void SubtractThenAddInPlace(std::array<uint8_t, N>& base, const std::vector<std::string>& subtract,
                              const std::vector<std::string>& add) const {
    static_assert(N % 2 == 0);
    SubtractThenAddInPlace(base.data(), subtract, add);
  }

  std::string HKDFInfo;
  uint8_t HKDFSize;

 private:
  void multipleOp(uint8_t* base, const std::vector<std::string>& values, bool subtract) const;
};

// The instance of app-state patches: "WhatsApp Patch Integrity", 128 bytes.
extern const LTHash WAPatchIntegrity;

}  // namespace corvimbel::appstate::lthash
