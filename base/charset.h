// Text written by Windows programs, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Windows-written bytes as UTF-8: UTF-8 (a leading byte-order mark dropped), UTF-16
// little or big endian (with a byte-order mark, or told by the zero bytes of ASCII
// text), else Windows-1252. Unpaired surrogates become U+FFFD and a last odd byte of
// UTF-16 is dropped. Never fails.
std::string DecodeWindowsText(std::string_view bytes);

// UTF-16 code units (little or big endian) as UTF-8, as above.
std::string DecodeUTF16(std::string_view bytes, bool little_endian);
// Windows-1252 as UTF-8; the five bytes the code page leaves undefined keep their value.
std::string DecodeWindows1252(std::string_view bytes);

}  // namespace base
