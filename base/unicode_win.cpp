#include <windows.h>

#include "base/encoding.h"
#include "base/unicode.h"
#include "base/unicode_table.h"

namespace base {
namespace {

std::string WideToUTF8(const wchar_t* w, int n) {
  if (n <= 0) return {};
  int need = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return {};
  std::string out(static_cast<size_t>(need), '\0');
  need = WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), need, nullptr, nullptr);
  out.resize(need > 0 ? static_cast<size_t>(need) : 0);
  return out;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool IsPrintableRune(char32_t r) { return unicode_table::IsPrintable(r); }

bool IsFormatRune(char32_t r) { return unicode_table::IsFormat(r); }

// From the table, not LCMapStringEx: the system's lower-casing leaves out Unicode's
// one-way mappings (U+0130, the Kelvin and Ohm signs, U+01C5, U+1E9E) on some systems,
// and a text must lower-case the same on every build.
char32_t SimpleLower(char32_t r) { return unicode_table::SimpleLower(r); }

std::string UTF16ToUTF8(std::u16string_view units) {
  // The system's conversion is told only well-formed text: each unpaired surrogate
  // is replaced first, so the result does not depend on how a Windows version treats it.
  std::wstring w(units.size(), L'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
      w[i] = static_cast<wchar_t>(u);
      w[i + 1] = static_cast<wchar_t>(units[i + 1]);
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      w[i] = static_cast<wchar_t>(0xFFFD);
    } else {
      w[i] = static_cast<wchar_t>(u);
    }
  }
  return WideToUTF8(w.data(), static_cast<int>(w.size()));
}

std::string Windows1252ToUTF8(std::string_view b) {
  if (b.empty()) return {};
  auto n = static_cast<int>(b.size());
  std::wstring w(b.size(), L'\0');
  int got = MultiByteToWideChar(1252, 0, b.data(), n, w.data(), n);
  if (got == n) return WideToUTF8(w.data(), got);
  // Without the code page the bytes are at least kept as Latin-1.
  std::string out;
  for (char c : b) AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace base
