#pragma once
// Bounded inflation of zlib (RFC 1950) and gzip (RFC 1952) streams read from outside:
// a few compressed bytes must not be able to fill the memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class Compression { Zlib, Gzip };

// Output would exceed the caller's limit; callers give it their own text.
extern const Error ErrInflateLimit;

// Checks the stream header before inflating, so that a bad header ("zlib: invalid
// header", "zlib: invalid dictionary", "gzip: invalid header", or "unexpected EOF"
// when it is cut short) is told apart from corrupt data further on.
Status CheckCompressedHeader(std::string_view data, Compression c);

// Inflates the first whole stream of data (the header included) into at most limit
// bytes; bytes after the stream's end are ignored. Errors as the decompressor tells
// them: "unexpected EOF", "zlib: invalid checksum" / "gzip: invalid checksum",
// "flate: corrupt input: <zlib's reason>", and ErrInflateLimit.
Result<std::string> Inflate(std::string_view data, Compression c, size_t limit);
Result<std::vector<uint8_t>> InflateBytes(std::string_view data, Compression c, size_t limit);

}  // namespace base
