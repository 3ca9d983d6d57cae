// Reading and writing stanzas in the WhatsApp binary node format: Unpack takes the
// flag byte off a decrypted frame (inflating it when asked), Unmarshal turns the bytes
// into a Node, Marshal turns a Node into the payload of one outgoing frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "corvimbel/binary/node.h"

namespace corvimbel::binary {

// Sentinels, testable with err.Is through any wrapping.
extern const base::Error ErrEOF;                     // "EOF": the input ended inside a value
extern const base::Error ErrInvalidType;             // "invalid JID type"
extern const base::Error ErrInvalidNode;             // "invalid node"
extern const base::Error ErrInvalidToken;            // "invalid token with tag"
extern const base::Error ErrNonStringKey;            // "non-string key"
extern const base::Error ErrUnsupportedPayloadType;  // "unsupported payload type"
extern const base::Error ErrEmptyFrame;              // "frame is empty"
extern const base::Error ErrTooDeep;                 // lists or address parts nested beyond MaxNesting
extern const base::Error ErrFrameTooLarge;           // inflated frame above the cap

// How deeply lists of nodes (and addresses inside address parts) may nest in one
// frame; real stanzas stay far below.
inline constexpr int MaxNesting = 128;
// The most an inflated frame may hold: 16 MiB on top of the 16 MiB that a frame's
// three-byte length allows.
inline constexpr size_t MaxUnpackedSize = (size_t(16) << 20) + (size_t(1) << 24);

// The node bytes of a frame payload: the flag byte removed and, when its bit 0x02 is
// set, the rest inflated with zlib ("failed to create zlib reader: %w" for a bad header,
// zlib's own error for corrupt data, ErrFrameTooLarge above max_size).
base::Result<Bytes> Unpack(std::span<const uint8_t> frame, size_t max_size = MaxUnpackedSize);
base::Result<Bytes> Unpack(std::string_view frame, size_t max_size = MaxUnpackedSize);

// Exactly one node that uses all the bytes ("%d leftover bytes after decoding").
base::Result<Node> Unmarshal(std::span<const uint8_t> data);
base::Result<Node> Unmarshal(std::string_view data);

// The whole payload of one frame: the flag byte 0 and the node.
base::Result<Bytes> Marshal(const Node& node);

}  // namespace corvimbel::binary
