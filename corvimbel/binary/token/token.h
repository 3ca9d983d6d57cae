// The token dictionaries that the client shares with WhatsApp's servers: the most
// common strings of stanzas travel as a one-byte or two-byte code. Every entry stands
// at a fixed position; a shifted entry would make every later code misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace corvimbel::binary::token {

// Tag bytes of the binary node format.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;
inline constexpr int PackedMax = 127;

inline constexpr int SingleByteTokenCount = 236;  // entry 0 is empty and never a token
inline constexpr int DoubleByteDictionaryCount = 4;
inline constexpr int DoubleByteDictionarySize = 256;

// The text of single-byte token b (1..235); entry 0 is the empty string.
std::string_view SingleByteToken(uint8_t b);

struct DoubleByteTokenIndex {
  uint8_t dictionary;
  uint8_t index;
  bool operator==(const DoubleByteTokenIndex&) const = default;
};

// The single-byte code of text; nullopt when it is none (the empty string never is).
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// The dictionary and index of text; nullopt when it is in none of the four.
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);
// The text of an entry; "index out of double byte token bounds %d-%d" for a dictionary
// outside 0..3, "index out of double byte token index %d bounds %d" for a bad index.
base::Result<std::string_view> GetDoubleToken(int dictionary, int index);

// Both lookups at once for the writer: the single-byte code (0..255), or
// 256 + 256 * dictionary + index for a double-byte token; -1 when text is no token.
int LookupToken(std::string_view text);

}  // namespace corvimbel::binary::token
