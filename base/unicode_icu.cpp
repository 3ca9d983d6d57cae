#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "base/encoding.h"
#include "base/unicode.h"

namespace base {

bool IsPrintableRune(char32_t r) {
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return r <= 0x10FFFF && (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

bool IsFormatRune(char32_t r) { return r <= 0x10FFFF && u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR; }

char32_t SimpleLower(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string UTF16ToUTF8(std::u16string_view units) {
  if (units.empty()) return {};
  auto n = static_cast<int32_t>(units.size());
  UErrorCode st = U_ZERO_ERROR;
  int32_t need = 0;
  u_strToUTF8WithSub(nullptr, 0, &need, units.data(), n, 0xFFFD, nullptr, &st);
  std::string out(static_cast<size_t>(need), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), need, &need, units.data(), n, 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return {};
  out.resize(static_cast<size_t>(need));
  return out;
}

std::string Windows1252ToUTF8(std::string_view b) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open("windows-1252", &st), ucnv_close);
  if (U_SUCCESS(st)) {
    std::u16string units(b.size(), u'\0');
    int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), b.data(),
                              static_cast<int32_t>(b.size()), &st);
    if (U_SUCCESS(st)) return UTF16ToUTF8(std::u16string_view(units.data(), static_cast<size_t>(n)));
  }
  // Without ICU's table the bytes are at least kept as Latin-1.
  std::string out;
  for (char c : b) AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace base
