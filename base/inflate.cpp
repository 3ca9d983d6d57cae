/*
 * Decompresses zlib and gzip data into a buffer that grows on demand but stays at most one byte
 * above the caller's limit. Both public functions share one template that feeds zlib, enlarges the
 * output and turns zlib's codes into the module's error texts. The header check stands apart:
 * inflating does not run it, so a caller wanting its messages calls it first.
 */
#include "base/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace base {

const Error ErrInflateLimit("inflated data exceeds the limit");

Status CheckCompressedHeader(std::string_view data, Compression c) {
  if (c == Compression::Gzip) {
    if (data.size() < 10) return Fail(Error("unexpected EOF"));
    if (uint8_t(data[0]) != 0x1f || uint8_t(data[1]) != 0x8b || uint8_t(data[2]) != 8) {
      return Fail(Error("gzip: invalid header"));
    }
    return Ok();
  }
  if (data.size() < 2) return Fail(Error("unexpected EOF"));
  unsigned cmf = uint8_t(data[0]), flg = uint8_t(data[1]);
  // The low four bits must name method 8, deflate, the high four a window of at most 32 KiB, and
  // the two bytes as one big-endian number must divide by 31. For 78 9C that is 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) return Fail(Error("zlib: invalid header"));
  if (flg & 0x20) return Fail(Error("zlib: invalid dictionary"));
  return Ok();
}

namespace {

// Inflates into out (a std::string or byte vector), growing it as output arrives.
template <class Out>
Result<Out> inflateInto(std::string_view data, Compression c, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
  if (inflateInit2(&zs, c == Compression::Gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    return Fail(Error("zlib: cannot initialise the inflater"));
  }
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  size_t in_left = data.size();
  Out out;
  // A first guess from the input, never beyond one byte over the limit: that byte is
  // how an overlong stream is noticed.
  out.resize(std::min<size_t>(std::max<size_t>(data.size() * 4, 256), limit == SIZE_MAX ? limit : limit + 1));
  size_t produced = 0;
  Error err;
  for (;;) {
    // zlib counts input in a uInt, so data larger than that is handed over in pieces.
    if (zs.avail_in == 0 && in_left > 0) {
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
      in += zs.avail_in;
      in_left -= zs.avail_in;
    }
    if (produced == out.size()) {
      // With a limit of 100 the buffer ends at 101 bytes: 100 bytes of output still leave room for
      // zlib to report the end, while a 101st fills it and stops here.
      if (produced > limit) {
        err = ErrInflateLimit;
        break;
      }
      // Capping at SIZE_MAX keeps the doubling from wrapping to a smaller size.
      size_t grown = out.size() > SIZE_MAX / 2 ? SIZE_MAX : out.size() * 2;
      out.resize(limit == SIZE_MAX ? grown : std::min(grown, limit + 1));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
    zs.avail_out = uInt(std::min<size_t>(out.size() - produced, UINT_MAX));
    uInt room = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // The stream can end on the very call that produced the extra byte, before the check above
      // sees it.
      if (produced > limit) err = ErrInflateLimit;
      break;
    }
    if (rc == Z_OK) continue;
    // There is output room on each call, so no progress with all input used means the stream was
    // cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      err = Error("unexpected EOF");
    } else if (rc == Z_DATA_ERROR && zs.msg &&
               (std::string_view(zs.msg) == "incorrect data check" ||
                std::string_view(zs.msg) == "incorrect length check")) {
      err = Error(c == Compression::Gzip ? "gzip: invalid checksum" : "zlib: invalid checksum");
    } else if (rc == Z_MEM_ERROR) {
      err = Error("zlib: out of memory");
    } else {
      err = Error(std::string("flate: corrupt input: ") + (zs.msg ? zs.msg : "inflate failed"));
    }
    break;
  }
  // Each break above leads here, so zlib's state is released on failure as well as on success.
  inflateEnd(&zs);
  if (err) return Fail(err);
  out.resize(produced);
  return out;
}

}  // namespace

Result<std::string> Inflate(std::string_view data, Compression c, size_t limit) {
  return inflateInto<std::string>(data, c, limit);
}

Result<std::vector<uint8_t>> InflateBytes(std::string_view data, Compression c, size_t limit) {
  return inflateInto<std::vector<uint8_t>>(data, c, limit);
}

}  // namespace base
