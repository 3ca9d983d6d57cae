/*
 * Converts bytes to and from hex and Base64, and builds, checks and repairs UTF-8. Standard Base64
 * goes through OpenSSL, with a strict check of the text before decoding. The URL-safe encoder
 * rewrites the standard encoder's output, while its decoder stands alone and gathers bits itself.
 * The UTF-8 checks walk the text with DecodeRune, which sets the length to step by. The functions
 * share no mutable state.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/strings.h"

namespace base {

std::string HexEncode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// The result is built aside and moved into out only at the end, so a failure leaves out as it was.
// Empty input succeeds and empties it.
bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    r += static_cast<char>(a * 16 + b);
  }
  out = std::move(r);
  return true;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view s) {
  // OpenSSL's block decoder is lenient where we must not be (it reads '=' anywhere as a
  // zero digit and trims white space at either end), so the text is checked and its line
  // breaks dropped here first; OpenSSL then decodes only well-formed quads.
  std::string clean;
  clean.reserve(s.size());
  // have and pad count the characters and '=' of the current quad; last keeps its 6-bit values for
  // the check of unused bits after the loop.
  int have = 0, pad = 0;
  int last[4] = {0, 0, 0, 0};
  size_t used = 0;  // characters other than line breaks
  auto bad = [](size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding may start no earlier than
      // the third place.
      if (have < 2) return bad(used);
      ++pad;
      ++used;
      clean += c;
      if (have + pad == 4) {
        ++i;
        break;
      }
      continue;
    }
    if (pad > 0) return bad(used);
    int v = base64Value(c);
    if (v < 0) return bad(used);
    last[have] = v;
    ++have;
    ++used;
    clean += c;
    if (have == 4) have = 0;
  }
  // Once padding has completed a quad, only line breaks may follow: "Zm8=Zm8=" fails here at 4.
  for (; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') return bad(used);
  }
  if (pad > 0) {
    if (have + pad != 4) return bad(used);
    // Two characters hold 12 bits for one byte, three hold 18 for two, so the lowest 4 or 2 bits
    // must be zero. In "Zn==" the n is 39, whose low bits are 0111, and the fault is at 4 - 2 = 2.
    if (have == 2 && (last[1] & 0x0F)) return bad(used - 2);
    if (have == 3 && (last[2] & 0x03)) return bad(used - 1);
  } else if (have != 0) {
    return bad(used);
  }
  std::string out(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return bad(0);
  // OpenSSL counts padding as zero bytes: "Zm8=" yields 3, less one '=' leaves 2.
  out.resize(static_cast<size_t>(n) - static_cast<size_t>(pad));
  return out;
}

std::string Base64URLEncode(std::string_view data, bool padded) {
  std::string s = Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (!padded) {
    while (!s.empty() && s.back() == '=') s.pop_back();
  }
  return s;
}

Result<std::string> Base64RawURLDecode(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto bad = [](size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    auto p = alphabet.find(text[i]);
    if (p == std::string_view::npos) return bad(i);
    // Only the lowest bits of acc are still pending; older ones have been written out and may fall
    // off the top of the unsigned word.
    acc = acc << 6 | uint32_t(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  // A single character left over cannot make a byte, and leftover bits must be zero. Empty text
  // meets neither condition, so size() - 1 is not reached with a size of 0.
  if (text.size() % 4 == 1 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) return bad(text.size() - 1);
  return out;
}

void AppendUTF8(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the branches below see only values that UTF-8 can
  // carry.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // The length tells a fault from a genuine U+FFFD in the text, which is three bytes long and
    // valid.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace base
