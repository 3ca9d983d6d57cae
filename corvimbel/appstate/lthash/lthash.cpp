/*
 * Keeps the lattice hash by expanding each value to HKDFSize bytes and adding or subtracting them
 * lane by lane, with no carry between lanes.
 */
#include "corvimbel/appstate/lthash/lthash.h"

#include "corvimbel/util/hkdfutil/hkdfutil.h"

namespace corvimbel::appstate::lthash {

const LTHash WAPatchIntegrity("WhatsApp Patch Integrity", 128);

void LTHash::multipleOp(uint8_t* base, const std::vector<std::string>& values, bool subtract) const {
  for (const auto& v : values) {
    std::string e = util::hkdfutil::SHA256(v, "", HKDFInfo, HKDFSize);
    for (size_t i = 0; i + 1 < HKDFSize; i += 2) {
      uint16_t x = uint16_t(base[i] | (base[i + 1] << 8));
      // Where char is signed, a byte such as 0xff would widen to -1 and fill the high byte, hence
      // the casts to uint8_t.
      uint16_t y = uint16_t(uint8_t(e[i]) | (uint8_t(e[i + 1]) << 8));
      // Wraps by design: 1 - 2 gives 65535.
      uint16_t r = subtract ? uint16_t(x - y) : uint16_t(x + y);
      base[i] = uint8_t(r);
      base[i + 1] = uint8_t(r >> 8);
    }
  }
}

void LTHash::SubtractThenAddInPlace(uint8_t* base, const std::vector<std::string>& subtract,
                                    const std::vector<std::string>& add) const {
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

}  // namespace corvimbel::appstate::lthash
