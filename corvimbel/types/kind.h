// TextKind: a text-valued kind of the protocol (a receipt type, an addressing mode, a
// newsletter role ...). Each kind is its own C++ type, so a receipt type cannot be
// passed where a chat state is meant, yet it holds the protocol's text as received:
// any text is accepted.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace corvimbel::types {

template <class Tag>
struct TextKind {
  std::string Value;

  TextKind() = default;
  TextKind(std::string v) : Value(std::move(v)) {}
  TextKind(std::string_view v) : Value(v) {}
  TextKind(const char* v) : Value(v) {}

  const std::string& String() const { return Value; }
  bool empty() const { return Value.empty(); }

  // The text as a decoder hands it over. Kinds whose tag sets kLowerCase store it in
  // lower case (every ASCII and Unicode letter lowered); the others keep it as sent.
  // It never fails.
  void UnmarshalText(std::string_view text) {
    if constexpr (requires { Tag::kLowerCase; }) {
      Value = base::ToLower(text);
    } else {
      Value = std::string(text);
    }
  }

  // One comparison only, so that `kind == "read"` is never ambiguous.
  auto operator<=>(const TextKind&) const = default;
  bool operator==(const TextKind&) const = default;
};

}  // namespace corvimbel::types
