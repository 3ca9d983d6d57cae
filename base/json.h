// JSON output the way the service's peers and dashboard expect it: Go's encoding/json
// conventions (HTML-safe escapes, shortest floats, whole reals without ".0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// Compact JSON text. Maps (nlohmann::json) come out with sorted keys; records built as
// nlohmann::ordered_json keep their declared order.
std::string MarshalJSON(const nlohmann::json& v);
std::string MarshalJSON(const nlohmann::ordered_json& v);
// The same with two-space indentation (Go's MarshalIndent(v, "", "  ")).
std::string MarshalJSONIndent(const nlohmann::json& v);
std::string MarshalJSONIndent(const nlohmann::ordered_json& v);

// A JSON string literal: quotes, \" \\ \b \f \n \r \t, \u00XX for other control
// characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and U+FFFD for bytes
// that are not UTF-8.
std::string QuoteJSON(std::string_view s);

// A float64 as Go writes it in JSON: shortest round-trip digits, exponent form only
// below 1e-6 or from 1e21, whole values without a fraction ("3", not "3.0").
std::string FormatFloat(double d);

// Parses JSON text; the error names what is wrong ("invalid JSON: ...").
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

// The member of a JSON object that Go's decoder would fill a field called name from:
// the key spelled exactly so, else the first key equal to it without regard to ASCII
// case. nullptr when there is none or obj is no object.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// Fills typed fields from the members of one object the way Go's decoder does: an
// absent or null member leaves the field alone, a member of the wrong type clears ok
// (the caller refuses the whole value), an integer outside int64 counts as wrong.
struct JSONReader {
  const nlohmann::json& obj;
  bool ok = true;

  // The member, or nullptr when it is absent or null.
  const nlohmann::json* Get(std::string_view name) const;
  void Text(std::string_view name, std::string& out);
  void Bool(std::string_view name, bool& out);
  void Int(std::string_view name, int64_t& out);
};

}  // namespace base
