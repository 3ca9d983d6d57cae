#include <ostream>

#include "corvimbel/binary/node.h"

namespace corvimbel::binary {

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Absent: return "<nil>";
    case Kind::String: return "string";
    case Kind::JID: return "types.JID";
    case Kind::Int: return "int64";
    case Kind::Uint: return "uint64";
    case Kind::Bool: return "bool";
    case Kind::Bytes: return "[]uint8";
    case Kind::Nodes: return "[]binary.Node";
    case Kind::Other: return AsOther()->type_name;
  }
  return "<nil>";
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Absent: return "<nil>";
    case Kind::String: return *AsString();
    case Kind::JID: return AsJID()->String();
    case Kind::Int: return std::to_string(*AsInt());
    case Kind::Uint: return std::to_string(*AsUint());
    case Kind::Bool: return *AsBool() ? "true" : "false";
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
    case Kind::Other: return AsOther()->text;
  }
  return "";
}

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
