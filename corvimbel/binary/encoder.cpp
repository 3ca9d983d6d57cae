// The writer of the binary node format: one pass appending to one buffer, every size
// known before the bytes it announces.
#include <algorithm>
#include <limits>

#include "corvimbel/binary/codec.h"
#include "corvimbel/binary/token/token.h"

namespace corvimbel::binary {
namespace {

// The largest count that List16 can announce in its two bytes.
constexpr size_t kMaxListSize = 65535;
constexpr std::string_view kUserServer = types::DefaultUserServer;
constexpr std::string_view kLIDServer = types::HiddenUserServer;
constexpr std::string_view kHostedServer = types::HostedServer;
constexpr std::string_view kHostedLIDServer = types::HostedLIDServer;
constexpr std::string_view kMessengerServer = types::MessengerServer;
constexpr std::string_view kInteropServer = types::InteropServer;

// True for an empty string as well, since no character fails the test; IsHexText behaves the same.
bool IsNibbleText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

bool IsHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The longest tokens written only in the digit and in the hexadecimal alphabet.
struct PackableTokenLengths {
  size_t nibble = 0, hex = 0;
};

// Walks every token once, on first use, and keeps the two lengths for the rest of the program.
// writeString relies on them being true maximums: too small a value would make it pack strings
// that have a token.
const PackableTokenLengths& MaxPackableToken() {
  static const PackableTokenLengths lengths = [] {
    PackableTokenLengths l;
    auto note = [&l](std::string_view t) {
      if (IsNibbleText(t)) l.nibble = std::max(l.nibble, t.size());
      if (IsHexText(t)) l.hex = std::max(l.hex, t.size());
    };
    // Starts at 1 because byte 0 stands for the empty list, not a token.
    for (int i = 1; i < token::SingleByteTokenCount; ++i) note(token::SingleByteToken(uint8_t(i)));
    for (int d = 0; d < token::DoubleByteDictionaryCount; ++d) {
      for (int i = 0; i < token::DoubleByteDictionarySize; ++i) note(*token::GetDoubleToken(d, i));
    }
    return l;
  }();
  return lengths;
}

// Appends to data_ as it walks the node tree. The first failure is stored in err_ and passed up as
// false; the buffer then holds a partial frame, which Marshal drops.
class binaryEncoder {
 public:
  binaryEncoder() {
    data_.reserve(256);
    // This byte is the one Unpack strips, so Marshal's output goes through Unpack before
    // Unmarshal.
    data_.push_back(0);  // flag byte: never compressed
  }

  Bytes getData() && { return std::move(data_); }
  const base::Error& err() const { return err_; }

  bool writeNode(const Node& n) {
    // A node tagged "0" is written as the two bytes F8 00 and nothing more; its attributes and
    // content are not looked at.
    if (n.Tag.size() == 1 && n.Tag[0] == '0') {
      pushByte(token::List8);
      pushByte(token::ListEmpty);
      return true;
    }
    bool has_content = !n.Content.IsAbsent();
    size_t attrs = countAttributes(n.Attrs);
    // The limit is (65535 - 2) / 2 = 32766, which leaves room for the tag and the content: 2 *
    // 32766 + 2 = 65534. It is tested before the size is computed, and the error can name the
    // node.
    if (attrs > (kMaxListSize - 2) / 2) {
      return fail(base::Error("too many attributes in node " + base::Quote(n.Tag) + ": " + std::to_string(attrs)));
    }
    if (!writeListStart(2 * attrs + 1 + (has_content ? 1 : 0))) return false;
    if (!writeString(n.Tag)) return false;
    if (!writeAttributes(n.Attrs)) return false;
    if (has_content) return write(n.Content);
    return true;
  }

 private:
  bool fail(base::Error e) {
    err_ = std::move(e);
    return false;
  }

  void pushByte(uint8_t b) { data_.push_back(b); }
  void pushBytes(const uint8_t* p, size_t n) { data_.insert(data_.end(), p, p + n); }
  void pushString(std::string_view s) { pushBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // Big-endian, matching readIntN: 258 in two bytes is 01 02. Bits above the n bytes are dropped,
  // so callers choose a width that fits.
  void pushIntN(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) pushByte(uint8_t(v >> (8 * i)));
  }
  void pushInt8(uint64_t v) { pushIntN(v, 1); }
  void pushInt16(uint64_t v) { pushIntN(v, 2); }
  void pushInt20(uint64_t v) {
    pushByte(uint8_t((v >> 16) & 0x0F));
    pushByte(uint8_t(v >> 8));
    pushByte(uint8_t(v));
  }
  void pushInt32(uint64_t v) { pushIntN(v, 4); }

  // Absent values and empty strings are left out of the frame. Counting and writing must both use
  // this test, or the announced list size would not match what follows: an "iq" whose only
  // attribute is an empty "id" has size 1 and is written F8 01 19.
  static bool counted(const Value& v) {
    if (v.IsAbsent()) return false;
    const std::string* s = v.AsString();
    return !(s && s->empty());
  }

  static size_t countAttributes(const Attrs& attrs) {
    size_t n = 0;
    for (const auto& [name, value] : attrs) n += counted(value) ? 1 : 0;
    return n;
  }

  bool writeAttributes(const Attrs& attrs) {
    for (const auto& [name, value] : attrs) {
      if (!counted(value)) continue;
      if (!writeString(name) || !write(value)) return false;
    }
    return true;
  }

  // Picks the shortest form: 255 entries give F8 FF and 256 give F9 01 00.
  bool writeListStart(size_t n) {
    if (n == 0) {
      pushByte(token::ListEmpty);
    } else if (n < 256) {
      pushByte(token::List8);
      pushInt8(n);
    } else if (n <= kMaxListSize) {
      pushByte(token::List16);
      pushInt16(n);
    } else {
      return fail(base::Error("too many nodes in one list: " + std::to_string(n) + " (at most 65535)"));
    }
    return true;
  }

  bool write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Absent:
        pushByte(token::ListEmpty);
        return true;
      case Value::Kind::String:
        return writeString(*v.AsString());
      case Value::Kind::JID:
        return writeJID(*v.AsJID());
      case Value::Kind::Int:
        // The result can be ignored for numbers and booleans: writeString fails only on an
        // enormous length, and these texts have at most 20 characters.
        writeString(std::to_string(*v.AsInt()));
        return true;
      case Value::Kind::Uint:
        writeString(std::to_string(*v.AsUint()));
        return true;
      case Value::Kind::Bool:
        writeString(*v.AsBool() ? "true" : "false");
        return true;
      case Value::Kind::Bytes:
        return writeBytes(*v.AsBytes());
      case Value::Kind::Nodes: {
        const auto& nodes = *v.AsNodes();
        if (!writeListStart(nodes.size())) return false;
        for (const Node& child : nodes) {
          if (!writeNode(child)) return false;
        }
        return true;
      }
      case Value::Kind::Other:
        break;
    }
    // Reached only for a kind with no wire form; the message adds the type's name and keeps
    // ErrUnsupportedPayloadType as its cause.
    return fail(base::Error(ErrUnsupportedPayloadType.What() + ": " + v.TypeName(), ErrUnsupportedPayloadType));
  }

  // The width of the length follows its size: 255 takes one byte, 256 becomes 00 01 00 in the
  // 20-bit form, and from 1048576 on four bytes are used. Nothing has been pushed when the length
  // is refused.
  bool writeByteLength(size_t n) {
    if (n < 256) {
      pushByte(token::Binary8);
      pushInt8(n);
    } else if (n < (size_t(1) << 20)) {
      pushByte(token::Binary20);
      pushInt20(n);
    } else if (n < size_t(std::numeric_limits<int32_t>::max())) {
      pushByte(token::Binary32);
      pushInt32(n);
    } else {
      return fail(base::Error("length is too large: " + std::to_string(n)));
    }
    return true;
  }

  bool writeBytes(const Bytes& b) {
    if (!writeByteLength(b.size())) return false;
    pushBytes(b.data(), b.size());
    return true;
  }

  bool writeStringRaw(std::string_view s) {
    if (!writeByteLength(s.size())) return false;
    pushString(s);
    return true;
  }

  // Tries the compact forms first: a token, then packed digits, then packed hexadecimal, then the
  // raw bytes. Digits come before hexadecimal, so a string of 0 to 9 that fits both alphabets gets
  // the Nibble8 tag.
  bool writeString(std::string_view s) {
    // Digit and hexadecimal strings longer than every token of their alphabet (user
    // numbers, times, message ids) cannot be tokens: skip the lookup.
    if (s.size() > MaxPackableToken().nibble && validateNibble(s)) {
      writePackedBytes(s, token::Nibble8);
      return true;
    }
    if (s.size() > MaxPackableToken().hex && validateHex(s)) {
      writePackedBytes(s, token::Hex8);
      return true;
    }
    int code = token::LookupToken(s);
    if (code >= 0 && code < 256) {
      pushByte(uint8_t(code));
    } else if (code >= 256) {
      // Codes from 256 up number the dictionary entries one after another. 271 becomes 15, so
      // dictionary 0, entry 15, written EC 0F; 1279 becomes 1023, so dictionary 3, entry 255,
      // written EF FF.
      code -= 256;
      pushByte(uint8_t(token::Dictionary0 + code / 256));
      pushByte(uint8_t(code % 256));
    } else if (validateNibble(s)) {
      writePackedBytes(s, token::Nibble8);
    } else if (validateHex(s)) {
      writePackedBytes(s, token::Hex8);
    } else {
      return writeStringRaw(s);
    }
    return true;
  }

  // The length limit is there because the packed header has only seven bits for the byte count.
  static bool validateNibble(std::string_view s) { return s.size() <= size_t(token::PackedMax) && IsNibbleText(s); }
  static bool validateHex(std::string_view s) { return s.size() <= size_t(token::PackedMax) && IsHexText(s); }

  static uint8_t packNibble(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c == '-') return 10;
    if (c == '.') return 11;
    return 15;  // the pad; the validator admits nothing else
  }

  static uint8_t packHex(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 15;
  }

  // Both alphabets as tables, since every character of a packed string goes through one.
  struct PackTables {
    uint8_t nibble[256], hex[256];
    PackTables() {
      for (int c = 0; c < 256; ++c) {
        nibble[c] = packNibble(char(c));
        hex[c] = packHex(char(c));
      }
    }
  };

  static uint8_t packBytePair(const uint8_t* table, char a, char b) {
    return uint8_t(table[uint8_t(a)] << 4 | table[uint8_t(b)]);
  }

  // Two characters go into each byte and an odd last one is paired with a pad. "123" gives (3 + 1)
  // / 2 = 2 bytes, header 82 with the odd flag, then 12 3F. The characters must already have
  // passed the matching validator, since the tables turn any other into 15.
  void writePackedBytes(std::string_view s, uint8_t tag) {
    pushByte(tag);
    uint8_t header = uint8_t((s.size() + 1) / 2);
    if (s.size() % 2 == 1) header |= 0x80;
    pushByte(header);
    static const PackTables tables;
    const uint8_t* table = tag == token::Nibble8 ? tables.nibble : tables.hex;
    size_t i = 0;
    for (; i + 1 < s.size(); i += 2) pushByte(packBytePair(table, s[i], s[i + 1]));
    // The zero character maps to 15 in both tables. In hexadecimal that is also the digit F, so
    // only the odd flag tells the reader to drop it.
    if (s.size() % 2 == 1) pushByte(packBytePair(table, s[i], '\0'));
  }

  bool writeJID(const types::JID& j) {
    const std::string_view server = j.Server;
    bool user_server = server == kUserServer, lid = server == kLIDServer;
    bool hosted = server == kHostedServer, hosted_lid = server == kHostedLIDServer;
    // Here the server is implied by a single byte and not written out: device 5 of user 123 on the
    // default server is F7 00 05 FF 82 12 3F. With device 0 the first two servers use the plain
    // pair below, while the hosted ones take this form for any device.
    if (((user_server || lid) && j.Device != 0) || hosted || hosted_lid) {
      pushByte(token::ADJID);
      pushByte(user_server ? 0 : lid ? 1 : hosted ? 128 : 129);
      pushByte(uint8_t(j.Device));
      return writeString(j.User);
    } else if (server == kMessengerServer) {
      pushByte(token::FBJID);
      // User, device, server is the order readFBJID expects, and the server is written even though
      // the tag implies it because the reader checks it.
      if (!writeString(j.User)) return false;
      pushInt16(j.Device);
      return writeString(server);
    } else if (server == kInteropServer) {
      pushByte(token::InteropJID);
      if (!writeString(j.User)) return false;
      pushInt16(j.Device);
      pushInt16(j.Integrator);
      return writeString(server);
    } else {
      pushByte(token::JIDPair);
      if (j.User.empty()) {
        // An empty user is sent as the absent marker, which readJIDPair turns back into an empty
        // string: the group server alone is FA 00 1C.
        pushByte(token::ListEmpty);
      } else if (!writeString(j.User)) {
        return false;
      }
      return writeString(server);
    }
  }

  Bytes data_;
  base::Error err_;
};

}  // namespace

base::Result<Bytes> Marshal(const Node& node) {
  binaryEncoder e;
  if (!e.writeNode(node)) return base::Fail(e.err());
  // getData may be called only on an expiring encoder, hence the move; the buffer is handed over
  // without a copy.
  return std::move(e).getData();
}

}  // namespace corvimbel::binary
