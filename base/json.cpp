/*
 * Writes nlohmann JSON values as text in Go's style and reads JSON back without letting parse
 * exceptions out. The marshalling functions start one recursive writer, which sends strings and
 * keys through the quoting routine and reals through FormatFloat. On the reading side the typed
 * getters of JSONReader go through Get to Member, and share one flag that records a wrong type.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace base {

namespace {

// Takes ASCII bytes one at a time and decodes longer sequences by hand, so the output is valid
// UTF-8 whatever bytes come in.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: validate, pass through, except U+2028/U+2029.
    size_t n = 0;
    // r collects the code point and min is the smallest one that needs n bytes. For E2 82 B9, r
    // goes 0x2, 0x82, 0x20B9, which is above the 0x800 required of three bytes.
    char32_t r = 0, min = 0;
    if ((c & 0xE0) == 0xC0)
      n = 2, r = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      n = 3, r = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      n = 4, r = c & 0x07, min = 0x10000;
    // n stays 0 for a stray continuation byte or a lead byte from F8 up. The length test comes
    // before the loop so that it cannot read past the end.
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80)
        valid = false;
      else
        r = (r << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 AF would decode to 0x2F, below 0x80), surrogates and values
    // beyond Unicode's last code point.
    if (valid && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) valid = false;
    // Only one byte is skipped, so decoding resumes at the next one and each bad byte gets its own
    // U+FFFD: a text ending in a lone E2 82 yields two.
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
    // string literals.
    if (r == 0x2028)
      out += "\\u2028";
    else if (r == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// A template because json and ordered_json are distinct types; they share the value_t enum, so one
// switch serves both. It recurses once per nesting level, so stack use grows with the depth of the
// value.
template <class J>
void Write(std::string& out, const J& v, int indent, int depth) {
  // Does nothing in compact mode, which lets both layouts share the code below.
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * static_cast<size_t>(indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      break;
    // JSON text has no form for raw bytes.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line even when indenting; without this branch the closing
      // bracket would land on a line of its own.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      // Back at the container's own depth, so the bracket lines up with the line that opened it.
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key());
        out += indent > 0 ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double d) {
  // JSON has no spelling for these values.
  if (std::isnan(d) || std::isinf(d)) return "null";
  // Zero would otherwise fall under the 1e-6 test and come out in exponent form. The sign needs
  // signbit because -0.0 == 0 holds.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res;
  // Without a precision to_chars gives the fewest digits that read back to the same double.
  if (a < 1e-6 || a >= 1e21) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Go writes e-07 as e-07 -> "e-07"? No: Go cleans a two-digit exponent "e-07" to "e-7".
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1) {
      // to_chars writes at least two exponent digits: "1e-07" splits into "1", '-' and "07", and
      // is joined again as "1e-7". A plus sign stays, as in "1e+21".
      std::string mant = s.substr(0, e);
      std::string exp = s.substr(e + 1);
      char sign = exp[0];
      std::string digits = exp.substr(1);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      s = mant + "e" + sign + digits;
    }
    return s;
  }
  // Values here lie from 1e-6 up to but not including 1e21, so there are at most 21 digits before
  // the point and the text fits buf.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Uses Write instead of the library's dump(), which by default throws on invalid UTF-8 and prints
// 2.0 with its fraction.
std::string MarshalJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}
std::string MarshalJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}
std::string MarshalJSONIndent(const nlohmann::json& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}
std::string MarshalJSONIndent(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

// Both JSON classes throw the same exception type, so catching nlohmann::json::exception works
// here too.
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

// The pointer leads into obj and is good only while obj lives and that member stays in place. The
// fallback scan runs in sorted key order, not text order: with "Name" and "NAME" present, asking
// for "name" finds "NAME".
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), name)) return &*i;
  }
  return nullptr;
}

// An obj that is not an object looks like one without members: fields keep their values and ok is
// not cleared.
const nlohmann::json* JSONReader::Get(std::string_view name) const {
  const nlohmann::json* v = Member(obj, name);
  return v && !v->is_null() ? v : nullptr;
}

// The getters only ever clear ok, so a caller can read all its fields in a row and test the flag
// once at the end.
void JSONReader::Text(std::string_view name, std::string& out) {
  if (const nlohmann::json* v = Get(name)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      ok = false;
  }
}

void JSONReader::Bool(std::string_view name, bool& out) {
  if (const nlohmann::json* v = Get(name)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      ok = false;
  }
}

void JSONReader::Int(std::string_view name, int64_t& out) {
  if (const nlohmann::json* v = Get(name)) {
    // is_number_integer() is true for unsigned values as well, and the parser stores non-negative
    // integers as unsigned: -5 takes this branch, 5 the next. A real such as 1.0 matches neither
    // and clears ok.
    if (v->is_number_integer() && !v->is_number_unsigned())
      out = v->get<int64_t>();
    else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX))
      out = static_cast<int64_t>(v->get<uint64_t>());
    else
      ok = false;
  }
}

}  // namespace base
