// Node: one protocol element of the WhatsApp binary stanza format, with a tag,
// attributes and a content, and the navigation used by every handler of incoming nodes.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/time.h"
#include "corvimbel/types/jid.h"

namespace corvimbel::binary {

struct Node;
class AttrUtility;

using Bytes = std::vector<uint8_t>;

// A value of a kind the wire format cannot carry (an array or object read from JSON):
// it is rendered with its text and refused by Marshal.
struct OtherValue {
  std::string type_name;  // printed for %T
  std::string text;       // printed for %v
  bool operator==(const OtherValue&) const = default;
};

// Holds a list of nodes inside Value while Node is still incomplete: its special
// members are defined once Node is complete.
class NodeList {
 public:
  NodeList();
  explicit NodeList(std::vector<Node> nodes);
  NodeList(const NodeList& other);
  NodeList(NodeList&& other) noexcept;
  NodeList& operator=(const NodeList& other);
  NodeList& operator=(NodeList&& other) noexcept;
  ~NodeList();
  const std::vector<Node>& get() const { return nodes_; }
  std::vector<Node>& get() { return nodes_; }
  bool operator==(const NodeList& other) const;

 private:
  std::vector<Node> nodes_;
};

// What an attribute or a content holds. Integers of any width are kept as 64-bit
// signed or unsigned; the decoder only ever produces absent, strings, JIDs, bytes and
// lists of nodes.
class Value {
 public:
  enum class Kind { Absent, String, JID, Int, Uint, Bool, Bytes, Nodes, Other };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(types::JID j) : v_(std::move(j)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(int64_t(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(uint64_t(u)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(std::vector<Node> nodes);
  Value(OtherValue o) : v_(std::move(o)) {}

  // Replaces the held value in place (the decoder builds values this way).
  std::string& EmplaceString(std::string_view s) { return v_.emplace<std::string>(s); }
  Bytes& EmplaceBytes(const uint8_t* p, size_t n) { return v_.emplace<Bytes>(p, p + n); }
  std::vector<Node>& EmplaceNodes() { return v_.emplace<NodeList>().get(); }

  Kind kind() const { return Kind(v_.index()); }
  bool IsAbsent() const { return v_.index() == 0; }
  explicit operator bool() const { return !IsAbsent(); }

  // The held value when it is of that kind, else nullptr.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const types::JID* AsJID() const { return std::get_if<types::JID>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const std::vector<Node>* AsNodes() const;
  std::vector<Node>* AsNodes();
  const OtherValue* AsOther() const { return std::get_if<OtherValue>(&v_); }

  // The name of the kind, as error texts print it: "<nil>", "string", "types.JID",
  // "int64", "uint64", "bool", "[]uint8", "[]binary.Node" or the other value's name.
  std::string TypeName() const;
  // The default text form: a string unchanged, a JID's text form, numbers in decimal,
  // "true"/"false", bytes as "[1 2 3]", absent as "<nil>".
  std::string Text() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, std::string, types::JID, int64_t, uint64_t, bool, Bytes, NodeList, OtherValue> v_;
};

// Attribute names to values; keys are unique and their order means nothing. A map
// kept as one sorted vector: nodes carry a handful of attributes, and one allocation
// per node instead of one per attribute keeps decoding cheap. Iteration is in name
// order, as with std::map.
class Attrs {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Attrs() = default;
  // Like std::map, the first of several equal names is kept.
  Attrs(std::initializer_list<value_type> init) {
    for (const auto& kv : init) try_emplace(kv.first, kv.second);
  }
  // Takes pairs in any order; the last of several equal names is kept.
  static Attrs FromUnsorted(std::vector<value_type> pairs);

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  void reserve(size_t n) { v_.reserve(n); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

  iterator find(std::string_view key) {
    auto it = lower(key);
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = const_cast<Attrs*>(this)->lower(key);
    return it != v_.end() && it->first == key ? const_iterator(it) : v_.cend();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when missing, like std::map::at.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  Value& operator[](std::string_view key) { return try_emplace(key).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    auto it = lower(key);
    if (it != v_.end() && it->first == key) return {it, false};
    return {v_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto [it, inserted] = try_emplace(key);
    it->second = Value(std::forward<V>(value));
    return {it, inserted};
  }
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(const value_type& kv) { return try_emplace(kv.first, kv.second); }
  std::pair<iterator, bool> insert(value_type&& kv) { return try_emplace(kv.first, std::move(kv.second)); }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }

  bool operator==(const Attrs& other) const;

 private:
  iterator lower(std::string_view key);
  std::vector<value_type> v_;
};

struct Node {
  std::string Tag;
  binary::Attrs Attrs;
  Value Content;

  // The content when it is a list of nodes; otherwise an empty list.
  const std::vector<Node>& GetChildren() const;
  // Copies of the children tagged exactly tag, in content order.
  std::vector<Node> GetChildrenByTag(std::string_view tag) const;

  // Follows a path: at each step the first child with that tag. Returns the node
  // reached and true, or, at the first step that finds nothing, the node reached so far
  // (the node itself when the first step fails) and false. The reference points into
  // this node and lives as long as it does.
  std::pair<const Node&, bool> GetOptionalChildByPath(std::span<const std::string_view> tags) const;
  template <std::convertible_to<std::string_view>... T>
  std::pair<const Node&, bool> GetOptionalChildByTag(const T&... tags) const {
    const std::string_view path[] = {std::string_view(tags)..., std::string_view()};
    return GetOptionalChildByPath(std::span<const std::string_view>(path, sizeof...(T)));
  }
  // The same walk, returning only the node: on a broken path the node reached so far,
  // so callers that need to know compare its Tag with the last tag of the path.
  template <std::convertible_to<std::string_view>... T>
  const Node& GetChildByTag(const T&... tags) const {
    return GetOptionalChildByTag(tags...).first;
  }

  // A reader over this node's attributes; the node must outlive it.
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() const&& = delete;

  // One-line XML-like rendering for logs, attributes sorted, known secrets masked.
  std::string String() const;

  // Fills the node from its JSON form {"Tag":..., "Attrs":{...}, "Content":[...] or "base64"}.
  base::Status UnmarshalJSON(std::string_view json);

  bool operator==(const Node&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Node& node);

inline NodeList::NodeList() = default;
inline NodeList::NodeList(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
inline NodeList::NodeList(const NodeList& other) = default;
inline NodeList::NodeList(NodeList&& other) noexcept = default;
inline NodeList& NodeList::operator=(const NodeList& other) = default;
inline NodeList& NodeList::operator=(NodeList&& other) noexcept = default;
inline NodeList::~NodeList() = default;
inline bool NodeList::operator==(const NodeList& other) const { return nodes_ == other.nodes_; }

inline Attrs::iterator Attrs::lower(std::string_view key) {
  return std::lower_bound(v_.begin(), v_.end(), key,
                          [](const value_type& kv, std::string_view k) { return std::string_view(kv.first) < k; });
}
inline const Value& Attrs::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("binary::Attrs::at");
  return it->second;
}
inline Value& Attrs::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("binary::Attrs::at");
  return it->second;
}
inline bool Attrs::operator==(const Attrs& other) const { return v_ == other.v_; }

inline Value::Value(std::vector<Node> nodes) : v_(NodeList(std::move(nodes))) {}
inline const std::vector<Node>* Value::AsNodes() const {
  const NodeList* l = std::get_if<NodeList>(&v_);
  return l ? &l->get() : nullptr;
}
inline std::vector<Node>* Value::AsNodes() {
  NodeList* l = std::get_if<NodeList>(&v_);
  return l ? &l->get() : nullptr;
}

// A list of errors that is itself an error: "[a b]". Reached with err.As<ErrorList>().
struct ErrorList {
  std::vector<base::Error> errors;
  std::string Text() const;
  base::Error AsError() const;
};

// The attribute reader of one node. Getters never stop the caller: problems are
// collected in order, and the getter returns the empty value of its kind with found
// false. A missing optional attribute is silent; a wrong kind or a parse failure is
// recorded even for an optional one.
class AttrUtility {
 public:
  explicit AttrUtility(const binary::Attrs& attrs) : attrs_(&attrs) {}

  std::pair<std::string, bool> GetString(std::string_view key, bool required);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool required);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool required);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool required);
  std::pair<bool, bool> GetBool(std::string_view key, bool required);
  // Unix seconds; 0 gives the zero time with found true.
  std::pair<base::Time, bool> GetUnixTime(std::string_view key, bool required);
  // Unix milliseconds; 0 gives the zero time with found true.
  std::pair<base::Time, bool> GetUnixMilli(std::string_view key, bool required);

  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  base::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  base::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  base::Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  // True when nothing went wrong so far.
  bool OK() const { return errors_.empty(); }
  // The empty Error when nothing went wrong, else the collected ErrorList.
  base::Error Error() const;
  const std::vector<base::Error>& Errors() const { return errors_; }

 private:
  const Value* Find(std::string_view key) const;

  const binary::Attrs* attrs_;
  std::vector<base::Error> errors_;
};

}  // namespace corvimbel::binary

// fmt::format("{}", node) prints the log rendering.
template <>
struct fmt::formatter<corvimbel::binary::Node> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const corvimbel::binary::Node& n, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", n.String());
  }
};
