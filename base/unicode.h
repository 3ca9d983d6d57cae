// The few Unicode facts and conversions the text helpers need. Linux answers them
// with ICU; Windows with its own text conversions and compiled-in tables. Code outside
// base asks here instead of calling either.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A letter, mark, number, punctuation or symbol (Unicode categories L, M, N, P, S);
// no space, control, format, surrogate, private-use or unassigned code point.
bool IsPrintableRune(char32_t r);
// A format character (category Cf): invisible marks such as U+200B or U+202E.
bool IsFormatRune(char32_t r);
// Unicode's simple (one code point to one) lower-case mapping; r itself when none.
char32_t SimpleLower(char32_t r);

// UTF-16 as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view units);
// Windows-1252 as UTF-8; the five bytes the code page leaves undefined keep their value.
std::string Windows1252ToUTF8(std::string_view bytes);

}  // namespace base
