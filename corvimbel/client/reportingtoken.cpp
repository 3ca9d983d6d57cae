/*
 * Computes the "reporting" node that goes with a message. The serialized plaintext is walked as
 * raw protobuf wire data against a built-in field table, and the listed fields are joined in
 * field-number order. That extract is then authenticated with a key derived from the message
 * secret. The walk works on bytes rather than on the parsed message, so kept values retain exactly
 * the encoding the sender wrote. The table is parsed once and shared by all calls.
 */
#include "corvimbel/client/reportingtoken.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgsecret.h"
#include "corvimbel/client/send.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

namespace {

// The fields of a Message (and inside them) that a reporting token covers: "f" the
// field number, "m" a whole nested message, "s" the fields kept inside.
constexpr std::string_view kReportingFieldsJSON =
    R"json([{"f":1},{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},{"f":37,"s":[{"f":1,"m":true}]},{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":53,"s":[{"f":1,"m":true}]},{"f":55,"s":[{"f":1,"m":true}]},{"f":58,"s":[{"f":1,"m":true}]},{"f":59,"s":[{"f":1,"m":true}]},{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":74,"s":[{"f":1,"m":true}]},{"f":87,"s":[{"f":1,"m":true}]},{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},{"f":92,"s":[{"f":1,"m":true}]},{"f":93,"s":[{"f":1,"m":true}]},{"f":94,"s":[{"f":1,"m":true}]}])json";

// Recurses into "s", so the result mirrors the nesting of the JSON: {"f":3,"s":[{"f":2}]} becomes
// field 3 with the one subfield 2. Only "f" is required; at() throws when it is missing.
std::vector<reportingField> ParseFields(const nlohmann::json& arr) {
  std::vector<reportingField> out;
  for (const auto& e : arr) {
    reportingField f;
    f.FieldNumber = e.at("f").get<int>();
    f.IsMessage = e.value("m", false);
    if (e.contains("s")) f.Subfields = ParseFields(e.at("s"));
    out.push_back(std::move(f));
  }
  return out;
}

// A varint at pos (at most 10 bytes); false when it does not end inside data.
bool ReadVarint(std::string_view data, size_t& pos, uint64_t& out) {
  out = 0;
  // Each byte gives seven bits, the lowest group first, and its top bit says that more follow: AC
  // 02 is 0x2C + (2 << 7) = 300. On failure pos has already moved, so callers must stop and not
  // try again from it.
  for (int i = 0; i < 10; i++) {
    if (pos >= data.size()) return false;
    uint8_t b = static_cast<uint8_t>(data[pos++]);
    out |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The inverse of ReadVarint, in the shortest form: 300 is written as AC 02, and 0 as a single zero
// byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves pos past a value of the wire type; false when it is malformed, runs past the
// end or has a type that carries no length (groups).
bool Skip(std::string_view data, size_t& pos, int wire_type, std::string_view* value = nullptr) {
  uint64_t n = 0;
  switch (wire_type) {
    case 0:
      return ReadVarint(data, pos, n);
    case 1:
      // pos never exceeds data.size(), so this unsigned subtraction cannot wrap.
      if (data.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 5:
      if (data.size() - pos < 4) return false;
      pos += 4;
      return true;
    case 2:
      // The length comes from the data and may be huge. Comparing it with the bytes left, instead
      // of adding it to pos, keeps the check from overflowing.
      if (!ReadVarint(data, pos, n) || n > data.size() - pos) return false;
      // The view excludes the length prefix and points into data, so it lives no longer than the
      // buffer behind it.
      if (value) *value = data.substr(pos, n);
      pos += n;
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::vector<reportingField>& reportingFields() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards.
  static const std::vector<reportingField> fields = ParseFields(nlohmann::json::parse(kReportingFieldsJSON));
  return fields;
}

// Makes one pass over one message level and calls itself for nested messages with the subfields of
// their entry. Unlisted fields are dropped. Data cut off in the middle of a field ends the pass
// but keeps the pieces before it, while an unsupported wire type gives an empty result for that
// level.
std::string extractReportingTokenContent(std::string_view data, const std::vector<reportingField>& fields) {
  std::vector<std::pair<uint64_t, std::string>> pieces;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    uint64_t tag = 0;
    if (!ReadVarint(data, pos, tag)) break;
    // The low three bits of a tag are the wire type and the rest is the field number: 0x1A (26) is
    // field 3 with wire type 2, a length-delimited value.
    uint64_t number = tag >> 3;
    int wire_type = static_cast<int>(tag & 7);
    auto entry = std::find_if(fields.begin(), fields.end(),
                              [&](const reportingField& f) { return uint64_t(f.FieldNumber) == number; });
    if (entry == fields.end()) {
      if (wire_type == 3 || wire_type == 4 || wire_type == 6 || wire_type == 7) return "";
      if (!Skip(data, pos, wire_type)) break;  // cut off: keep what was collected
      continue;
    }
    if (wire_type == 0 || wire_type == 1 || wire_type == 5) {
      if (!Skip(data, pos, wire_type)) break;
      // The piece starts at the tag, not at the value, so the field is copied byte for byte.
      pieces.emplace_back(number, std::string(data.substr(start, pos - start)));
    } else if (wire_type == 2) {
      std::string_view value;
      if (!Skip(data, pos, wire_type, &value)) break;
      if (!entry->Subfields.empty() || entry->IsMessage) {
        std::string sub = extractReportingTokenContent(value, entry->Subfields);
        // A nested message with nothing kept leaves no trace, not even a tag with length zero.
        if (!sub.empty()) {
          std::string piece;
          AppendVarint(piece, tag);
          // The length must be written anew because dropped inner fields shorten the value. With
          // field 3 holding 12 02 68 69 08 01, inner field 2 is kept and the unlisted field 1
          // dropped, so 1A 06 becomes 1A 04 followed by 12 02 68 69.
          AppendVarint(piece, sub.size());
          piece += sub;
          pieces.emplace_back(number, std::move(piece));
        }
      } else {
        pieces.emplace_back(number, std::string(data.substr(start, pos - start)));
      }
    } else {
      return "";
    }
  }
  // Sorting makes the extract independent of the order in which fields were serialized. It has to
  // be stable so that repeated fields keep their wire order: 5, 3a, 3b becomes 3a, 3b, 5.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& p : pieces) out += p.second;
  return out;
}

std::string getReportingToken(std::string_view plaintext) {
  return extractReportingTokenContent(plaintext, reportingFields());
}

// The content is taken from plaintext but the secret from msg, so both must describe the same
// message, and plaintext must be the very bytes the recipient will decrypt.
binary::Node Sender::getMessageReportingToken(const std::string& plaintext, const WAWebProtobufsE2E::Message& msg,
                                              const std::string& id, const types::JID& sender,
                                              const types::JID& chat) const {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  MsgSecretKey k = generateMsgSecretKey("Report Token", chat, id, sender, secret);
  std::string content = getReportingToken(plaintext);
  std::string mac = base::HMACSHA256(k.Key, content);
  // HMAC-SHA256 yields 32 bytes, so taking the first 16 stays in range.
  binary::Node token{"reporting_token", binary::Attrs{{"v", "2"}}, binary::Bytes(mac.begin(), mac.begin() + 16)};
  return binary::Node{"reporting", {}, std::vector<binary::Node>{std::move(token)}};
}

}  // namespace corvimbel
