#include "base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "base/encoding.h"

namespace base {
namespace {

std::string toUTF8(const UChar* units, int32_t n) {
  if (n == 0) return {};
  UErrorCode st = U_ZERO_ERROR;
  int32_t need = 0;
  u_strToUTF8WithSub(nullptr, 0, &need, units, n, 0xFFFD, nullptr, &st);
  std::string out(static_cast<size_t>(need), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), need, &need, units, n, 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return {};
  out.resize(static_cast<size_t>(need));
  return out;
}

}  // namespace

std::string DecodeUTF16(std::string_view b, bool little) {
  std::u16string units(b.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); k++) {
    auto lo = static_cast<unsigned char>(b[2 * k + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[2 * k + (little ? 1 : 0)]);
    units[k] = static_cast<char16_t>(lo | (hi << 8));
  }
  return toUTF8(units.data(), static_cast<int32_t>(units.size()));
}

std::string DecodeWindows1252(std::string_view b) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open("windows-1252", &st), ucnv_close);
  if (U_SUCCESS(st)) {
    std::u16string units(b.size(), u'\0');
    int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), b.data(),
                              static_cast<int32_t>(b.size()), &st);
    if (U_SUCCESS(st)) return toUTF8(units.data(), n);
  }
  // Without ICU's table the bytes are at least kept as Latin-1.
  std::string out;
  for (char c : b) AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

std::string DecodeWindowsText(std::string_view b) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return std::string(b.substr(3));
  if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) return DecodeUTF16(b.substr(2), true);
  if (b.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) return DecodeUTF16(b.substr(2), false);
  if (b.size() >= 4 && u(1) == 0 && u(3) == 0 && u(0) != 0) return DecodeUTF16(b, true);
  if (b.size() >= 4 && u(0) == 0 && u(2) == 0 && u(1) != 0) return DecodeUTF16(b, false);
  if (ValidUTF8(b)) return std::string(b);
  return DecodeWindows1252(b);
}

}  // namespace base
