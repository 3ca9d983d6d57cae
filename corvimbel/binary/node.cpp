/*
 * Renders values as text, walks down the tree of nodes and builds attribute lists from unsorted
 * pairs. Text and Node::String work together on nested content, since a list of nodes is printed
 * by asking each node for its own rendering. The navigation methods all start from GetChildren,
 * which gives an empty list for other content, so they need no check of the kind.
 */
#include <algorithm>
#include <ostream>

#include "corvimbel/binary/node.h"

namespace corvimbel::binary {

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Absent:
      return "<nil>";
    case Kind::String:
      return "string";
    case Kind::JID:
      return "types.JID";
    case Kind::Int:
      return "int64";
    case Kind::Uint:
      return "uint64";
    case Kind::Bool:
      return "bool";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::Nodes:
      return "[]binary.Node";
    case Kind::Other:
      return AsOther()->type_name;
  }
  return "<nil>";
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Absent:
      return "<nil>";
    case Kind::String:
      return *AsString();
    case Kind::JID:
      return AsJID()->String();
    case Kind::Int:
      return std::to_string(*AsInt());
    case Kind::Uint:
      return std::to_string(*AsUint());
    case Kind::Bool:
      return *AsBool() ? "true" : "false";
    case Kind::Bytes: {
      std::string out = "[";
      for (size_t i = 0; i < AsBytes()->size(); ++i) {
        if (i) out += ' ';
        out += std::to_string((*AsBytes())[i]);
      }
      return out + "]";
    }
    case Kind::Nodes: {
      std::string out = "[";
      for (size_t i = 0; i < AsNodes()->size(); ++i) {
        if (i) out += ' ';
        out += (*AsNodes())[i].String();
      }
      return out + "]";
    }
    case Kind::Other:
      return AsOther()->text;
  }
  return "";
}

// The kind counts as well as the value: a signed 5, an unsigned 5 and the string "5" are three
// unequal values.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

const std::vector<Node>& Node::GetChildren() const {
  static const std::vector<Node> kNone;
  if (const auto* nodes = Content.AsNodes()) return *nodes;
  return kNone;
}

std::vector<Node> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<Node> out;
  for (const Node& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

// The walk does not back up: it follows the first child with the tag even when a later sibling
// would complete the path. An empty path gives this node and true.
std::pair<const Node&, bool> Node::GetOptionalChildByPath(std::span<const std::string_view> tags) const {
  const Node* at = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : at->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (!next) return {*at, false};
    at = next;
  }
  return {*at, true};
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }

// For b=1, a=2, b=3 the sort gives a=2, b=1, b=3, and the pass after it moves 3 over 1, leaving
// a=2, b=3. The result must be sorted and free of duplicates, because lookups in Attrs use a
// binary search.
Attrs Attrs::FromUnsorted(std::vector<value_type> pairs) {
  // Stable, so equal names keep their order and the last one can be kept. Nodes have
  // few attributes: an insertion sort in place needs no buffer.
  auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (pairs.size() <= 16) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      // Swaps only on strictly less, so equal names never pass each other.
      for (size_t j = i; j > 0 && less(pairs[j], pairs[j - 1]); --j) std::swap(pairs[j], pairs[j - 1]);
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (kept > 0 && pairs[kept - 1].first == pairs[i].first) {
      pairs[kept - 1].second = std::move(pairs[i].second);
    } else {
      // Without duplicates so far, kept equals i, and the test avoids moving a pair onto itself.
      if (kept != i) pairs[kept] = std::move(pairs[i]);
      ++kept;
    }
  }
  pairs.resize(kept);
  Attrs out;
  out.v_ = std::move(pairs);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Node& node) { return os << node.String(); }

std::string ErrorList::Text() const {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ' ';
    out += errors[i].What();
  }
  return out + "]";
}

base::Error ErrorList::AsError() const { return base::Error::Typed<ErrorList>(*this, Text()); }

}  // namespace corvimbel::binary
