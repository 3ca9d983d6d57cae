// The one-line rendering of nodes for the send and receive logs (deterministic, so
// error nodes can be compared by it, and with tokens and keys masked), and the
// reading of nodes from their JSON form.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "corvimbel/binary/node.h"

namespace corvimbel::binary {
namespace {

// Node tag -> attributes whose values never reach a log.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& AttributeMasks() {
  // Built on the first call and shared from then on. The transparent std::less<> lets Masked
  // search with a string_view without making a std::string.
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> masks = {
      {"media_conn", {"auth", "ip_token"}},
  };
  return masks;
}

// Parent tag -> children whose content never reaches a log.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& ChildMasks() {
  // Only direct children of the named parent are covered: a "key" under "relay" is masked, while a
  // "key" under "call" is printed.
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> masks = {
      {"relay", {"token", "auth_token", "key", "hbh_key"}},
  };
  return masks;
}

bool Masked(const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& table, std::string_view outer,
            std::string_view inner) {
  // Both names must match exactly, letter case included; an outer tag without an entry masks
  // nothing.
  auto it = table.find(outer);
  return it != table.end() && it->second.contains(inner);
}

// Counted in bytes, not digits: 128 bytes still print as 256 hex digits, 129 become a byte count.
constexpr size_t kHexLimit = 128;

// The view shares the storage of b and must not outlive it.
std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Valid UTF-8 in which every character is a letter, mark, number, punctuation,
// symbol or the ASCII space.
bool IsPrintable(const Bytes& b) {
  std::string_view s = AsText(b);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = base::DecodeRune(s, i, len);
    // The length matters: a real U+FFFD takes three bytes in UTF-8, so only the one-byte result
    // marks bad input.
    if (c == 0xFFFD && len == 1) return false;  // not UTF-8
    i += len;
    if (c != ' ' && !base::IsPrintableRune(c)) return false;
  }
  // Empty input gets here too and counts as printable, which is how empty bytes render as
  // <iq></iq> and not <iq/>.
  return true;
}

std::string printable(const Bytes& b) {
  // An empty result can mean empty or unprintable input, so contentString asks IsPrintable before
  // it calls this.
  if (!IsPrintable(b)) return "";
  return std::string(b.begin(), b.end());
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // isn't replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string attributeString(const Node& n) {
  if (n.Attrs.empty()) return "";
  std::vector<std::string> parts;
  parts.reserve(n.Attrs.size());
  for (const auto& [name, value] : n.Attrs) {
    std::string text = Masked(AttributeMasks(), n.Tag, name) ? "[redacted]" : value.Text();
    std::string part = name;
    part += "=\"";
    part += text;
    part += '"';
    parts.push_back(std::move(part));
  }
  // Sorting works on the finished name="value" parts, not on the names: id2="b" comes before
  // id="a" because '2' sorts before '='. Sorting by name would turn these two around and change
  // the rendered text.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    out += ' ';
    out += p;
  }
  return out;
}

void AppendLines(std::vector<std::string>& lines, std::string_view rendered) {
  size_t start = 0;
  for (;;) {
    size_t at = rendered.find('\n', start);
    // The newline itself is dropped and text without one gives a single entry. A child <a
    // x="1\n2"/> becomes two pieces that Node::String joins without a separator, so the parent
    // shows x="12".
    lines.emplace_back(rendered.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

std::vector<std::string> contentString(const Node& n) {
  std::vector<std::string> lines;
  switch (n.Content.kind()) {
    // An empty result makes Node::String write a self-closing tag; absent content and an empty
    // list of children both end that way.
    case Value::Kind::Absent:
      break;
    case Value::Kind::Nodes:
      for (const Node& child : *n.Content.AsNodes()) {
        if (Masked(ChildMasks(), n.Tag, child.Tag)) {
          // The child is rebuilt with its content swapped before it is rendered, so nothing below
          // it reaches the output. Its tag and attributes stay, and the attribute masks still
          // apply to them.
          AppendLines(lines, Node{child.Tag, child.Attrs, Value("[redacted]")}.String());
        } else {
          AppendLines(lines, child.String());
        }
      }
      break;
    case Value::Kind::Bytes: {
      const Bytes& b = *n.Content.AsBytes();
      if (IsPrintable(b)) {
        lines.push_back(printable(b));
      } else if (b.size() > kHexLimit) {
        lines.push_back("<!-- " + std::to_string(b.size()) + " bytes -->");
      } else {
        lines.push_back(base::HexEncode(AsText(b)));
      }
      break;
    }
    default: {
      std::string text = n.Content.Text();
      // Escaping keeps a text value on one line; "line\nbreak" prints with a backslash and an n.
      ReplaceAll(text, "\n", "\\n");
      lines.push_back(std::move(text));
    }
  }
  return lines;
}

// JSON reading ------------------------------------------------------------------

using json = nlohmann::ordered_json;

// What a JSON value is, in the words of a refusal.
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "true or false";
    case json::value_t::string:
      return "a text";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

base::Error TypeError(const json& v, std::string_view what, std::string_view want) {
  return base::Error("invalid JSON node: " + std::string(what) + " must be " + std::string(want) + ", not " +
                     KindName(v));
}

// The member for a field name: an exact match preferred, else one that differs only in
// letter case; the last of several wins.
const json* Member(const json& obj, std::string_view name) {
  // The loop runs to the end without stopping, which is what lets a later match replace an earlier
  // one. The pointer returned leads into obj, or is null when no name fits.
  const json* exact = nullptr;
  const json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name)
      exact = &it.value();
    else if (base::EqualFoldASCII(it.key(), name))
      folded = &it.value();
  }
  return exact ? exact : folded;
}

Value AttributeValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(v.get<bool>());
    case json::value_t::number_integer:
      return Value(v.get<int64_t>());
    // The parser stores whole numbers without a minus sign as unsigned, so a plain 7 comes this
    // way. Values above the int64_t maximum are held at that maximum.
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      return Value(u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                     : int64_t(u));
    }
    case json::value_t::number_float: {
      // The fraction is cut towards zero, so 3.9 gives 3 and -3.9 gives -3. The limits are tested
      // before the cast because converting a double outside the int64_t range is undefined.
      double d = std::trunc(v.get<double>());
      if (d >= 9.2233720368547758e18) return Value(std::numeric_limits<int64_t>::max());
      if (d <= -9.2233720368547758e18) return Value(std::numeric_limits<int64_t>::min());
      return Value(int64_t(d));
    }
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      auto jid = types::ParseJID(s);
      // Only these four servers turn a text into a JID. Others stay text, as "1@lid" does, and so
      // does a text that doesn't parse.
      if (jid && (jid->Server == types::DefaultUserServer || jid->Server == types::NewsletterServer ||
                  jid->Server == types::GroupServer || jid->Server == types::BroadcastServer)) {
        return Value(std::move(*jid));
      }
      return Value(s);
    }
    case json::value_t::array:
      return Value(OtherValue{"[]interface {}", v.dump()});
    default:
      return Value(OtherValue{"map[string]interface {}", v.dump()});
  }
}

base::Status FromJSON(const json& v, Node& out) {
  // Starting from an empty node means nothing from an earlier read survives, and a JSON null
  // simply leaves it empty. After a failure out holds what was read up to that point.
  out = Node{};
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(TypeError(v, "a node", "an object"));
  if (const json* tag = Member(v, "Tag"); tag && !tag->is_null()) {
    if (!tag->is_string()) return base::Fail(TypeError(*tag, "Tag", "a text"));
    out.Tag = tag->get<std::string>();
  }
  if (const json* attrs = Member(v, "Attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_object()) {
      return base::Fail(TypeError(*attrs, "Attrs", "an object"));
    }
    for (auto it = attrs->begin(); it != attrs->end(); ++it)
      out.Attrs.insert_or_assign(it.key(), AttributeValue(it.value()));
  }
  // A missing Content is fine, but an explicit null is refused, unlike for Tag and Attrs, where
  // null counts as missing.
  const json* content = Member(v, "Content");
  if (!content) return base::Ok();
  if (content->is_array()) {
    std::vector<Node> children(content->size());
    for (size_t i = 0; i < content->size(); ++i) {
      // The first bad child ends the read and its error is passed up unchanged; the content of
      // this node is then not set.
      if (auto st = FromJSON((*content)[i], children[i]); !st) return st;
    }
    out.Content = Value(std::move(children));
  } else if (content->is_string()) {
    auto bytes = base::Base64Decode(content->get_ref<const std::string&>());
    if (!bytes) return base::Fail(bytes.error());
    out.Content = Value(Bytes(bytes->begin(), bytes->end()));
  } else {
    return base::Fail("node content must be an array of nodes or a base64 string");
  }
  return base::Ok();
}

}  // namespace

std::string Node::String() const {
  // contentString calls back into this method for child nodes, so nesting in the tree becomes
  // recursion here.
  std::vector<std::string> lines = contentString(*this);
  std::string out = "<" + Tag + attributeString(*this);
  if (lines.empty()) return out + "/>";
  out += '>';
  for (const auto& l : lines) out += l;
  return out + "</" + Tag + ">";
}

base::Status Node::UnmarshalJSON(std::string_view text) {
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(std::string("invalid JSON node: ") + e.what());
  }
  Node node;
  // The node is moved into place even when the status is a failure, so the old value is gone and a
  // partly read one may remain. Text that isn't JSON returns earlier and leaves the object
  // untouched.
  auto st = FromJSON(parsed, node);
  *this = std::move(node);
  return st;
}

}  // namespace corvimbel::binary
