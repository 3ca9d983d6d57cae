// Text helpers with Go's meaning of white space and case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// The rune at s[i] and its length; 0xFFFD with length 1 for bytes that are not UTF-8.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// s without leading and trailing white space (Unicode, as Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// s without ASCII white space (space, \t, \n, \v, \f, \r) at either end; every other
// byte stays, Unicode white space included.
std::string_view TrimASCIISpace(std::string_view s);
// s without the bytes of cutset at either end (Go's strings.Trim for ASCII cutsets),
// e.g. Trim(s, " \t") for HTTP's optional white space.
std::string_view Trim(std::string_view s, std::string_view cutset);
// The pieces of s between the separators, empty ones included: n separators give n + 1
// pieces, "" gives one empty piece (Go's strings.Split). The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Every letter lowered by its simple Unicode case mapping; bytes that are not UTF-8
// become U+FFFD (Go's strings.ToLower).
std::string ToLower(std::string_view s);
// ASCII letters lowered / raised; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Compares without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
