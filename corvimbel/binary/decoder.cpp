// The reader of the binary node format. Frames come from the network, so every read
// checks the remaining length first, byte lengths are checked before anything is
// taken, list storage is sized only as far as the input can fill it, and nesting is
// bounded so a hostile frame cannot exhaust the stack.

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/inflate.h"
#include "corvimbel/binary/codec.h"
#include "corvimbel/binary/token/token.h"

namespace corvimbel::binary {

// These named errors are the base that callers and tests match with Is. Where a failure needs more
// detail, such as a position, a new error is built with its own text and the named one passed
// along as its cause.
const base::Error ErrEOF("EOF");
const base::Error ErrInvalidType("invalid JID type");
const base::Error ErrInvalidNode("invalid node");
const base::Error ErrInvalidToken("invalid token with tag");
const base::Error ErrNonStringKey("non-string key");
const base::Error ErrUnsupportedPayloadType("unsupported payload type");
const base::Error ErrEmptyFrame("frame is empty");
// The 128 is plain text here while the checks compare against MaxNesting, so the two have to be
// changed together.
const base::Error ErrTooDeep("values nested more than 128 levels deep");
const base::Error ErrFrameTooLarge("inflated frame too large");

namespace {

// The smallest node on the wire: a list header, its size and a one-byte tag.
constexpr size_t kMinNodeBytes = 3;

// A cursor over bytes it does not own. Each reading method returns false on failure after storing
// the reason in err_, so callers just pass false upwards and the output may be left half filled.
// Nodes, lists and values call each other recursively; depth grows when a list or an address is
// entered, not when a node's tag or attributes are read.
class binaryDecoder {
 public:
  explicit binaryDecoder(std::span<const uint8_t> data) : data_(data) {}

  size_t index() const { return index_; }
  const base::Error& err() const { return err_; }

  // The list size counts the tag, two entries per attribute and one for content if there is any,
  // so its parity tells whether content follows. Size 3 gives (3 - 1) / 2 = 1 attribute and no
  // content; size 4 also gives 1 attribute, and the odd entry left over is the content.
  bool readNode(Node& out, int depth) {
    uint8_t size_tag;
    if (!readByte(size_tag)) return false;
    int size;
    if (!readListSize(size_tag, size)) return false;
    Value tag;
    if (!read(tag, true, depth)) return false;
    const std::string* tag_text = tag.AsString();
    // Size 0 is refused here, before the attribute count is derived from it. The tag has been read
    // by then, so a bare "F8 00" with nothing after it fails with ErrEOF instead.
    if (size == 0 || !tag_text || tag_text->empty()) return fail(ErrInvalidNode);
    // The local tag value is not used again, so its string is moved out rather than copied.
    out.Tag = std::move(*const_cast<std::string*>(tag_text));
    if (!readAttributes((size - 1) / 2, out.Attrs, depth)) return false;
    if (size % 2 == 1) return true;
    return read(out.Content, false, depth);
  }

 private:
  bool fail(base::Error e) {
    err_ = std::move(e);
    return false;
  }

  bool checkEOS(size_t length) {
    // index_ never passes the end of data_, so the subtraction cannot wrap. Adding length to
    // index_ instead could overflow where size_t is 32 bits, because a declared length may be as
    // large as 4294967295.
    if (data_.size() - index_ < length) return fail(ErrEOF);
    return true;
  }

  bool readByte(uint8_t& out) {
    if (!checkEOS(1)) return false;
    out = data_[index_++];
    return true;
  }

  // Big-endian, first byte highest: 01 02 gives 258. n must not exceed 4, or the top bytes would
  // be shifted out of the 32-bit result.
  bool readIntN(int n, uint32_t& out) {
    if (!checkEOS(size_t(n))) return false;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data_[index_ + size_t(i)];
    index_ += size_t(n);
    out = v;
    return true;
  }
  bool readInt8(uint32_t& out) { return readIntN(1, out); }
  bool readInt16(uint32_t& out) { return readIntN(2, out); }
  bool readInt32(uint32_t& out) { return readIntN(4, out); }
  // Three bytes carry 20 bits; the high half of the first byte is masked off, so F0 00 01 reads as
  // 1.
  bool readInt20(uint32_t& out) {
    if (!checkEOS(3)) return false;
    out = uint32_t(data_[index_] & 0x0F) << 16 | uint32_t(data_[index_ + 1]) << 8 | data_[index_ + 2];
    index_ += 3;
    return true;
  }

  // The caller has already consumed the tag, so the position in the error is the one after it: "05
  // 19" reports tag 5 at position 1. Sizes stop at 65535 and therefore fit an int.
  bool readListSize(uint8_t tag, int& size) {
    uint32_t v = 0;
    switch (tag) {
      case token::ListEmpty:
        size = 0;
        return true;
      case token::List8:
        if (!readInt8(v)) return false;
        size = int(v);
        return true;
      case token::List16:
        if (!readInt16(v)) return false;
        size = int(v);
        return true;
      default:
        return fail(base::Error("readListSize with unknown tag " + std::to_string(tag) + " at position " +
                                std::to_string(index_)));
    }
  }

  bool readList(uint8_t tag, std::vector<Node>& out, int depth) {
    // Checked before anything is read or allocated, which is what stops the recursion. Lists at
    // depths 0 to MaxNesting - 1 are accepted.
    if (depth >= MaxNesting) return fail(ErrTooDeep);
    int size;
    if (!readListSize(tag, size)) return false;
    // The declared size alone must not decide the allocation. F9 FF FF at the end of the input
    // announces 65535 nodes, but min(65535, 0 / 3) reserves nothing and the first child then fails
    // with ErrEOF.
    out.reserve(std::min(size_t(size), (data_.size() - index_) / kMinNodeBytes));
    for (int i = 0; i < size; ++i) {
      out.emplace_back();
      // Filling the last element in place works because nested lists grow the vector inside that
      // child, not this one, so the reference stays valid during the recursion.
      if (!readNode(out.back(), depth + 1)) return false;
    }
    return true;
  }

  // count is in pairs, not list entries. With no pairs, out is left as it was, which for a freshly
  // made node means empty.
  bool readAttributes(int count, Attrs& out, int depth) {
    if (count == 0) return true;
    std::vector<Attrs::value_type> pairs;
    // Each pair takes at least two bytes.
    pairs.reserve(std::min(size_t(count), (data_.size() - index_) / 2));
    for (int i = 0; i < count; ++i) {
      Value key;
      // String mode lets a name be sent as raw bytes as well as a token or packed text. Lists,
      // addresses and absent values still come back as their own kinds and are turned away below.
      if (!read(key, true, depth)) return false;
      std::string* name = const_cast<std::string*>(key.AsString());
      if (!name) {
        // The position is the one after the key. In F8 03 19 FA 00 1C 08 the address key ends at
        // byte 5, so the error says position 6.
        return fail(base::Error(ErrNonStringKey.What() + " at position " + std::to_string(index_) + " (" +
                                    key.TypeName() + "): " + key.Text(),
                                ErrNonStringKey));
      }
      // The value is made in its place, empty, and read into there: no empty value is
      // moved in (a move of a variant holding nothing is what GCC cannot see through).
      pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(*name)), std::forward_as_tuple());
      if (!read(pairs.back().second, true, depth)) return false;
    }
    // A later pair with the same name replaces the earlier one.
    out = Attrs::FromUnsorted(std::move(pairs));
    return true;
  }

  // The same bytes give text in string mode and a byte value otherwise: FC 03 61 62 63 is "abc" as
  // an attribute but three raw bytes as node content.
  bool readBytesOrString(size_t length, bool as_string, Value& out) {
    if (!checkEOS(length)) return false;
    const uint8_t* p = data_.data() + index_;
    index_ += length;
    if (as_string) {
      out.EmplaceString(std::string_view(reinterpret_cast<const char*>(p), length));
    } else {
      out.EmplaceBytes(p, length);
    }
    return true;
  }

  // Reached from readPacked8 once a byte is known to hold a bad nibble, to produce the error that
  // names it.
  bool unpackByte(uint8_t tag, uint8_t nibble, char& out) {
    if (tag == token::Nibble8) return unpackNibble(nibble, out);
    if (tag == token::Hex8) return unpackHex(nibble, out);
    return fail(base::Error("unpackByte with unknown tag " + std::to_string(tag)));
  }

  // Values 12 to 14 have no character and fail. 15, the padding value, is accepted and becomes a
  // zero character.
  bool unpackNibble(uint8_t v, char& out) {
    if (v < 10)
      out = char('0' + v);
    else if (v == 10)
      out = '-';
    else if (v == 11)
      out = '.';
    else if (v == 15)
      out = '\0';
    else
      return fail(base::Error("unpackNibble with value " + std::to_string(v)));
    return true;
  }

  bool unpackHex(uint8_t v, char& out) {
    if (v < 10)
      out = char('0' + v);
    else if (v < 16)
      out = char('A' + v - 10);
    else
      return fail(base::Error("unpackHex with value " + std::to_string(v)));
    return true;
  }

  // Both characters of every packed byte, per alphabet, with the bytes that hold a
  // nibble the digit alphabet lacks marked; built once.
  struct UnpackTables {
    // Index 0 of each pair is the high nibble, which comes first in the text. Hexadecimal needs no
    // table of valid bytes because all sixteen nibble values are digits there.
    char nibble[256][2], hex[256][2];
    bool nibble_ok[256];
    UnpackTables() {
      static const char kDigits[] = "0123456789-.\0\0\0";
      static const char kHex[] = "0123456789ABCDEF";
      for (int b = 0; b < 256; ++b) {
        int hi = b >> 4, lo = b & 15;
        nibble[b][0] = hi == 15 ? '\0' : kDigits[hi];
        nibble[b][1] = lo == 15 ? '\0' : kDigits[lo];
        // 0x3F passes because 15 is the pad, while 0x1E fails on its low nibble, 14.
        nibble_ok[b] = (hi < 12 || hi == 15) && (lo < 12 || lo == 15);
        hex[b][0] = kHex[hi];
        hex[b][1] = kHex[lo];
      }
    }
  };

  // The header's low seven bits count the packed bytes and its top bit says that the last nibble
  // is padding. For 82 12 3F the count is 2 and the flag is set: the bytes unpack to 1, 2, 3 and a
  // zero character, and the last is dropped to leave "123". Without the flag the zero character
  // would stay in the text.
  bool readPacked8(uint8_t tag, Value& out) {
    static const UnpackTables tables;
    uint8_t header;
    if (!readByte(header)) return false;
    size_t count = header & 0x7F;
    bool odd = (header & 0x80) != 0;
    // With no bytes the text would be empty, and removing its last character below would be
    // undefined behaviour.
    if (odd && count == 0) return fail(base::Error("packed string has the odd-length flag but no bytes"));
    if (!checkEOS(count)) return false;
    const uint8_t* p = data_.data() + index_;
    if (tag == token::Nibble8) {
      for (size_t i = 0; i < count; ++i) {
        if (!tables.nibble_ok[p[i]]) {
          char unused;
          // At least one half of this byte is invalid, so the expression ends in false with the
          // first bad nibble in err_. For 0x1E the 1 passes and the 14 is reported.
          return unpackByte(tag, p[i] >> 4, unused) && unpackByte(tag, p[i] & 0x0F, unused);
        }
      }
    }
    const auto& pairs = tag == token::Nibble8 ? tables.nibble : tables.hex;
    std::string& text = out.EmplaceString({});
    text.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
      text[2 * i] = pairs[p[i]][0];
      text[2 * i + 1] = pairs[p[i]][1];
    }
    index_ += count;
    if (odd) text.pop_back();
    return true;
  }

  // The user may be absent, as in FA 00 1C, and then becomes an empty string. The server must be
  // text, and any other kind of user is refused.
  bool readJIDPair(Value& out, int depth) {
    Value user, server;
    if (!read(user, true, depth) || !read(server, true, depth)) return false;
    const std::string* s = server.AsString();
    if (!s || (!user.IsAbsent() && !user.AsString())) return fail(ErrInvalidType);
    std::string u = user.IsAbsent() ? std::string() : std::move(*const_cast<std::string*>(user.AsString()));
    out = Value(types::NewJID(std::move(u), std::move(*const_cast<std::string*>(s))));
    return true;
  }

  // Agent and device come before the user, and no server is sent: NewADJID works it out from the
  // agent byte. Unlike in a JID pair, an absent user is an error here.
  bool readADJID(Value& out, int depth) {
    uint8_t agent, device;
    if (!readByte(agent) || !readByte(device)) return false;
    Value user;
    if (!read(user, true, depth)) return false;
    const std::string* u = user.AsString();
    if (!u) return fail(ErrInvalidType);
    out = Value(types::NewADJID(std::move(*const_cast<std::string*>(u)), agent, device));
    return true;
  }

  // A string is quoted directly and any other value through its Text form, so the message can show
  // whatever was found. ErrInvalidType stays attached for callers that test with Is.
  bool wrongServer(std::string_view want, const Value& got) {
    std::string found = got.AsString() ? base::Quote(*got.AsString()) : base::Quote(got.Text());
    return fail(
        base::Error(ErrInvalidType.What() + ": expected " + base::Quote(want) + ", got " + found, ErrInvalidType));
  }

  bool readFBJID(Value& out, int depth) {
    Value user, server;
    uint32_t device;
    if (!read(user, true, depth) || !readInt16(device) || !read(server, true, depth)) return false;
    // The server is checked before the user, so an address wrong in both ways reports the server.
    if (!server.AsString() || *server.AsString() != types::MessengerServer) {
      return wrongServer(types::MessengerServer, server);
    }
    if (!user.AsString()) return fail(ErrInvalidType);
    out = Value(types::JID{*user.AsString(), 0, uint16_t(device), 0, types::MessengerServer});
    return true;
  }

  // Same layout as a Messenger address with a second 16-bit number, the integrator, after the
  // device. The parts must be read in wire order before any of them is judged.
  bool readInteropJID(Value& out, int depth) {
    Value user, server;
    uint32_t device, integrator;
    if (!read(user, true, depth) || !readInt16(device) || !readInt16(integrator) || !read(server, true, depth)) {
      return false;
    }
    if (!server.AsString() || *server.AsString() != types::InteropServer) {
      return wrongServer(types::InteropServer, server);
    }
    if (!user.AsString()) return fail(ErrInvalidType);
    out = Value(types::JID{*user.AsString(), 0, uint16_t(device), uint16_t(integrator), types::InteropServer});
    return true;
  }

  // One value; as_string selects string mode, where byte strings give text.
  bool read(Value& out, bool as_string, int depth) {
    uint8_t tag;
    if (!readByte(tag)) return false;
    switch (tag) {
      // The zero byte means no value at all; an empty list is written F8 00 and yields a node list
      // with no elements.
      case token::ListEmpty:
        out = Value();
        return true;
      case token::List8:
      case token::List16:
        return readList(tag, out.EmplaceNodes(), depth);
      case token::Binary8: {
        uint32_t n;
        return readInt8(n) && readBytesOrString(n, as_string, out);
      }
      case token::Binary20: {
        uint32_t n;
        return readInt20(n) && readBytesOrString(n, as_string, out);
      }
      case token::Binary32: {
        uint32_t n;
        return readInt32(n) && readBytesOrString(n, as_string, out);
      }
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        uint8_t i;
        if (!readByte(i)) return false;
        // The dictionary tags are consecutive, so the difference is the dictionary number and the
        // next byte the entry: EC 0F asks for entry 15 of dictionary 0.
        auto text = token::GetDoubleToken(tag - token::Dictionary0, i);
        if (!text) return fail(text.error());
        out.EmplaceString(*text);
        return true;
      }
      // The parts of an address are values too and may themselves be written as
      // addresses (which then fail as the wrong kind), so they count as one level.
      case token::InteropJID:
        return depth < MaxNesting ? readInteropJID(out, depth + 1) : fail(ErrTooDeep);
      case token::FBJID:
        return depth < MaxNesting ? readFBJID(out, depth + 1) : fail(ErrTooDeep);
      case token::ADJID:
        return depth < MaxNesting ? readADJID(out, depth + 1) : fail(ErrTooDeep);
      case token::JIDPair:
        return depth < MaxNesting ? readJIDPair(out, depth + 1) : fail(ErrTooDeep);
      case token::Hex8:
      case token::Nibble8:
        return readPacked8(tag, out);
      default:
        // What remains is a one-byte token or an error. The position reported is again the one
        // after the tag.
        if (tag >= 1 && tag < token::SingleByteTokenCount) {
          out.EmplaceString(token::SingleByteToken(tag));
          return true;
        }
        return fail(
            base::Error(ErrInvalidToken.What() + " " + std::to_string(tag) + " at position " + std::to_string(index_),
                        ErrInvalidToken));
    }
  }

  // A view only: the caller's bytes must outlive the decoder.
  std::span<const uint8_t> data_;
  size_t index_ = 0;
  base::Error err_;
};

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The input must be exactly one node. Bytes after it are an error, so F8 01 19 00 fails with 1
// leftover byte although the node itself decodes.
base::Result<Node> Unmarshal(std::span<const uint8_t> data) {
  binaryDecoder d(data);
  Node node;
  if (!d.readNode(node, 0)) return base::Fail(d.err());
  if (d.index() != data.size()) {
    return base::Fail(std::to_string(data.size() - d.index()) + " leftover bytes after decoding");
  }
  return node;
}

base::Result<Node> Unmarshal(std::string_view data) { return Unmarshal(AsBytes(data)); }

base::Result<Bytes> Unpack(std::span<const uint8_t> frame, size_t max_size) {
  if (frame.empty()) return base::Fail(ErrEmptyFrame);
  std::span<const uint8_t> rest = frame.subspan(1);
  // Only bit 0x02 of the flag byte matters here, so 01 is taken as plain and FF as compressed.
  // max_size bounds the inflated output alone; a plain copy is already shorter than the frame.
  if ((frame[0] & 0x02) == 0) return Bytes(rest.begin(), rest.end());

  std::string_view compressed(reinterpret_cast<const char*>(rest.data()), rest.size());
  // Checking the header separately gives its failures their own prefix, while errors in the stream
  // body come back from InflateBytes unwrapped.
  if (auto st = base::CheckCompressedHeader(compressed, base::Compression::Zlib); !st) {
    return base::Fail(base::Wrap("failed to create zlib reader", st.error()));
  }
  auto out = base::InflateBytes(compressed, base::Compression::Zlib, max_size);
  // The inflater's limit error is replaced by one that names the limit and matches
  // ErrFrameTooLarge.
  if (!out && out.error().Is(base::ErrInflateLimit)) {
    return base::Fail(
        base::Error("inflated frame is larger than " + std::to_string(max_size) + " bytes", ErrFrameTooLarge));
  }
  return out;
}

base::Result<Bytes> Unpack(std::string_view frame, size_t max_size) { return Unpack(AsBytes(frame), max_size); }

}  // namespace corvimbel::binary
