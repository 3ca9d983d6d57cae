// Reading drop message files.
#include "internal/drop/message.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "base/charset.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace velqor::drop {
namespace {

// ---- a small JSON reader that keeps number literals as written and describes
// faults the way the add-on's documentation quotes them.

// A member is its own struct: std::pair may not hold the still incomplete JVal.
struct JMember;
struct JVal {
  enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
  std::string text;  // a string's value, a number's literal
  bool b = false;
  std::vector<JVal> arr;
  std::vector<JMember> obj;
};
struct JMember {
  std::string name;
  JVal value;
};

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\v': return "'\\v'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  base::Result<JVal> Document() {
    skip();
    JVal v;
    if (auto e = value(v, "looking for beginning of value"); !e.empty()) return base::Fail(e);
    skip();
    if (i_ < s_.size()) return base::Fail("invalid character " + quoteChar(s_[i_]) + " after top-level value");
    return v;
  }

 private:
  std::string eof() { return "unexpected end of JSON input"; }
  std::string bad(std::string_view ctx) {
    if (i_ >= s_.size()) return eof();
    return "invalid character " + quoteChar(s_[i_]) + " " + std::string(ctx);
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  bool more() const { return i_ < s_.size(); }

  std::string value(JVal& v, std::string_view ctx) {
    if (++depth_ > 10000) return "exceeded max depth";
    struct Guard {
      int& d;
      ~Guard() { d--; }
    } g{depth_};
    if (!more()) return eof();
    char c = s_[i_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = JVal::Str;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (c == 't') return literal(v, "true");
    if (c == 'f') return literal(v, "false");
    if (c == 'n') return literal(v, "null");
    return bad(ctx);
  }

  std::string literal(JVal& v, std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (!more()) return eof();
      if (s_[i_] != word[k]) {
        return bad("in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
      }
    }
    if (word == "null") {
      v.kind = JVal::Null;
    } else {
      v.kind = JVal::Bool;
      v.b = word == "true";
    }
    return "";
  }

  std::string number(JVal& v) {
    size_t start = i_;
    auto digit = [&] { return more() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') {
      i_++;
      if (!more()) return eof();
      if (!digit()) return bad("in numeric literal");
    }
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (digit()) i_++;
    }
    if (more() && s_[i_] == '.') {
      i_++;
      if (!more()) return eof();
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) i_++;
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (more() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!more()) return eof();
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) i_++;
    }
    v.kind = JVal::Num;
    v.text = std::string(s_.substr(start, i_ - start));
    return "";
  }

  int hex4(size_t at) {
    int r = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = s_[at + k];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= c - '0';
      else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
      else return -1;
    }
    return r;
  }

  std::string string(std::string& out) {
    i_++;  // opening quote
    while (true) {
      if (!more()) return eof();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return "";
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        i_++;
        if (!more()) return eof();
        char e = s_[i_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            for (size_t k = 1; k <= 4; k++) {
              if (i_ + k >= s_.size()) {
                i_ = s_.size();
                return eof();
              }
              if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
                i_ += k;
                return bad("in \\u hexadecimal character escape");
              }
            }
            char32_t r = static_cast<char32_t>(hex4(i_ + 1));
            i_ += 4;
            if (r >= 0xD800 && r < 0xDC00 && i_ + 6 < s_.size() && s_[i_ + 1] == '\\' && s_[i_ + 2] == 'u') {
              int r2 = hex4(i_ + 3);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
                i_ += 6;
              }
            }
            base::AppendUTF8(out, r);
            break;
          }
          default:
            return bad("in string escape code");
        }
        i_++;
        continue;
      }
      size_t len;
      char32_t r = base::DecodeRune(s_, i_, len);
      if (r == 0xFFFD && len == 1) {
        base::AppendUTF8(out, 0xFFFD);
      } else {
        out.append(s_.substr(i_, len));
      }
      i_ += len;
    }
  }

  std::string array(JVal& v) {
    v.kind = JVal::Arr;
    i_++;
    skip();
    if (more() && s_[i_] == ']') {
      i_++;
      return "";
    }
    while (true) {
      skip();
      JVal el;
      if (auto e = value(el, "looking for beginning of value"); !e.empty()) return e;
      v.arr.push_back(std::move(el));
      skip();
      if (!more()) return eof();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == ']') {
        i_++;
        return "";
      }
      return bad("after array element");
    }
  }

  std::string object(JVal& v) {
    v.kind = JVal::Obj;
    i_++;
    skip();
    if (more() && s_[i_] == '}') {
      i_++;
      return "";
    }
    while (true) {
      skip();
      if (!more()) return eof();
      if (s_[i_] != '"') return bad("looking for beginning of object key string");
      std::string key;
      if (auto e = string(key); !e.empty()) return e;
      skip();
      if (!more()) return eof();
      if (s_[i_] != ':') return bad("after object key");
      i_++;
      skip();
      JVal el;
      if (auto e = value(el, "looking for beginning of value"); !e.empty()) return e;
      v.obj.push_back({std::move(key), std::move(el)});
      skip();
      if (!more()) return eof();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == '}') {
        i_++;
        return "";
      }
      return bad("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

// What a JSON value is, in the words of a refusal the operator reads.
const char* kindName(JVal::Kind k) {
  switch (k) {
    case JVal::Arr: return "a list";
    case JVal::Str: return "a text";
    case JVal::Num: return "a number";
    case JVal::Bool: return "true or false";
    default: return "an object";
  }
}

using Table = std::map<std::string, const JVal*>;

// Member names lower-cased; of two names that differ only in letter case the later
// one in the file wins.
Table lower(const JVal& obj) {
  Table t;
  for (auto& [k, v] : obj.obj) t[lowerASCII(k)] = &v;
  return t;
}

std::string str(const JVal* v) {
  if (!v) return "";
  switch (v->kind) {
    case JVal::Str:
    case JVal::Num:
      return v->text;
    case JVal::Bool:
      return v->b ? "true" : "false";
    default:
      return "";
  }
}

std::vector<std::string> strs(const JVal* v) {
  if (v && v->kind == JVal::Null) return {};
  if (v && v->kind == JVal::Arr) {
    std::vector<std::string> out;
    for (auto& el : v->arr) {
      if (el.kind != JVal::Str) return {};
      out.push_back(el.text);
    }
    return out;
  }
  std::string s = str(v);
  if (s.empty()) return {};
  return {s};
}

const std::set<std::string> kNamed = {"version",     "sender",      "recipients", "text",
                                      "attachments", "vouchertype", "voucherid",  "companyguid",
                                      "companyname", "key",         "force"};

bool numbered(const std::string& k) {
  if (k.size() < 4 || k.size() > 5 || k.compare(0, 3, "var") != 0) return false;
  std::string d = k.substr(3);
  if (d == "10") return true;
  return d.size() == 1 && d[0] >= '1' && d[0] <= '9';
}

const JVal* get(const Table& t, const std::string& k) {
  auto it = t.find(k);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace

std::string lowerASCII(std::string_view s) { return base::ToLowerASCII(s); }

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Decode(std::string_view b) { return base::DecodeWindowsText(b); }

bool truthy(std::string_view text) {
  std::string t = lowerASCII(trimSpace(text));
  return t == "1" || t == "y" || t == "yes" || t == "true";
}

std::vector<std::string> flatten(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (auto& entry : list) {
    size_t start = 0;
    while (true) {
      size_t semi = entry.find(';', start);
      std::string piece = trimSpace(std::string_view(entry).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

std::vector<std::string> splitPaths(std::string_view text) {
  // A comma followed by optional white space and a drive root or a UNC start
  // separates two paths; any other comma belongs to a file name.
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == ',') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r' ||
                                 text[j] == '\v' || text[j] == '\f')) {
        j++;
      }
      auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      bool drive = j + 2 < text.size() && letter(text[j]) && text[j + 1] == ':' &&
                   (text[j + 2] == '\\' || text[j + 2] == '/');
      bool unc = j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '\\';
      if (drive || unc) {
        out += ';';
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  return flatten({out});
}

std::string tidyText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      out += text[i];
    }
  }
  return trimSpace(out);
}

base::Result<DropMessage> Parse(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxMessageBytes) return base::Fail("the message file is larger than 256 KB");
  std::string text = Decode(bytes);
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto doc = Reader(body).Document();
  if (!doc) return base::Fail("not valid JSON: " + doc.error().What());
  if (doc->kind != JVal::Obj && doc->kind != JVal::Null) {
    return base::Fail(std::string("not valid JSON: the file holds ") + kindName(doc->kind) + ", not an object");
  }
  Table t = lower(*doc);
  JVal empty_obj;
  empty_obj.kind = JVal::Obj;
  if (const JVal* wrap = get(t, "velqor")) {
    if (wrap->kind == JVal::Null) {
      t = lower(empty_obj);
    } else if (wrap->kind != JVal::Obj) {
      return base::Fail("VELQOR must be an object");
    } else {
      t = lower(*wrap);
    }
  }
  bool has_named = false, has_numbered = false;
  for (auto& [k, _] : t) {
    if (numbered(k)) has_numbered = true;
    else if (kNamed.count(k)) has_named = true;
  }
  if (has_named && has_numbered) {
    return base::Fail("the file mixes Var1..Var10 fields with named fields; use one layout");
  }
  DropMessage m;
  if (has_numbered) {
    m.Sender = str(get(t, "var1"));
    m.Recipients = {str(get(t, "var2"))};
    m.Text = str(get(t, "var3"));
    m.Attachments = splitPaths(str(get(t, "var4")));
    m.VoucherType = str(get(t, "var5"));
    m.VoucherID = str(get(t, "var6"));
    m.CompanyGUID = str(get(t, "var7"));
    m.Key = str(get(t, "var8"));
    m.CompanyName = str(get(t, "var9"));
    m.Force = truthy(str(get(t, "var10")));
  } else {
    m.Sender = str(get(t, "sender"));
    m.Recipients = strs(get(t, "recipients"));
    m.Text = str(get(t, "text"));
    m.Attachments = flatten(strs(get(t, "attachments")));
    m.VoucherType = str(get(t, "vouchertype"));
    m.VoucherID = str(get(t, "voucherid"));
    m.CompanyGUID = str(get(t, "companyguid"));
    m.Key = str(get(t, "key"));
    m.CompanyName = str(get(t, "companyname"));
    m.Force = truthy(str(get(t, "force")));
  }
  m.Text = tidyText(m.Text);
  m.VoucherType = lowerASCII(trimSpace(m.VoucherType));
  m.Sender = trimSpace(m.Sender);
  m.VoucherID = trimSpace(m.VoucherID);
  m.CompanyGUID = trimSpace(m.CompanyGUID);
  m.CompanyName = trimSpace(m.CompanyName);
  m.Key = trimSpace(m.Key);
  return m;
}

}  // namespace velqor::drop
