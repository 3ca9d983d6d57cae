// Helpers shared by the package's tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "corvimbel/binary/node.h"

namespace corvimbel::binary::testutil {

// "F8 01 19" -> the bytes; blanks are ignored.
inline Bytes H(std::string_view hex) {
  Bytes out;
  // -1 means no half byte is waiting. "F8" first stores 15, then pushes 15 << 4 | 8 = 248. Blanks
  // may even split a pair; a last digit without a partner is dropped.
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Writes upper-case pairs with single blanks between them, which H reads back into the same bytes.
inline std::string ToHex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace corvimbel::binary::testutil
