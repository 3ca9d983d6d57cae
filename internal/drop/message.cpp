// Reading drop message files.
#include "internal/drop/message.h"

#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/charset.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace velqor::drop {
namespace {

// ---- the file's JSON, read by nlohmann's event reader into a tree that keeps number
// literals as written; faults are described the way the add-on's documentation
// quotes them.

// A member is its own struct: std::pair may not hold the still incomplete JVal.
struct JMember;
// Turns the bytes of a message file into a DropMessage. Parse decodes the text and hands it to
// readJSON, where nlohmann's event reader walks Source's shadow copy and Builder grows a JVal
// tree, taking number literals and fault positions from the unaltered text. Source, Cursor and
// Builder share byte offsets, so both copies must keep the same length. Parse then lower-cases the
// member names into a Table, picks the numbered or the named layout and fills the message; the
// Table points into the tree, which must outlive it.
struct JVal {
  enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
  std::string text;  // a string's value, a number's literal
  bool b = false;
  std::vector<JVal> arr;
  // In file order with duplicates kept; lower() settles which one counts. A vector may be declared
  // over the still incomplete JMember.
  std::vector<JMember> obj;
};
struct JMember {
  std::string name;
  JVal value;
};

// Counts open containers, and so also bounds the recursion when a JVal is destroyed. Inside 10000
// open containers even a scalar is refused.
constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Puts one byte in single quotes, with control characters escaped as Go writes them.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\v':
      return "'\\v'";
  }
  char buf[16];
  // Bytes from 0x7F up land here too, so a multi-byte character is shown by the single byte at the
  // fault: 0xE4 gives '\xe4'.
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the complete number literal at i, or 0 when the text there is not one.
size_t numberLength(std::string_view s, size_t i) {
  size_t k = i;
  auto digits = [&] {
    size_t from = k;
    while (k < s.size() && isDigit(s[k])) k++;
    return k > from;
  };
  if (k < s.size() && s[k] == '-') k++;
  // A leading zero ends the integer part: "012" has length 1, and the "12" is left for the reader
  // to refuse.
  if (k < s.size() && s[k] == '0') {
    k++;
  } else if (!digits()) {
    return 0;
  }
  if (k < s.size() && s[k] == '.') {
    k++;
    if (!digits()) return 0;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    k++;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
    if (!digits()) return 0;
  }
  // For "-1.5e+3" the sign, digit, fraction and exponent add up to 7.
  return k - i;
}

// Gives -1 when fewer than four bytes remain or one is not a hex digit. That lies below the
// surrogate range, so the checks in Source pass over it.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int r = 0;
  for (size_t k = 0; k < 4; k++) {
    char c = s[at + k];
    r <<= 4;
    if (c >= '0' && c <= '9')
      r |= c - '0';
    else if (c >= 'a' && c <= 'f')
      r |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      r |= c - 'A' + 10;
    else
      return -1;
  }
  return r;
}

// The file's text as the reader takes it, and what it holds that nlohmann's reader
// would refuse but the file format accepts.
struct Source {
  std::string text;                          // bytes that are not UTF-8 each replaced by U+FFFD
  std::map<size_t, unsigned char> replaced;  // where a replacement stands: the byte it stands for
  // The same length as text, so that offsets agree: an escaped surrogate without its
  // partner reads as "\ufffd", and a number too large for a double reads as a small
  // literal of the same length (the literal itself is taken from text).
  std::string shadow;

  explicit Source(std::string_view in) {
    if (base::ValidUTF8(in)) {
      text = in;
    } else {
      for (size_t i = 0; i < in.size();) {
        size_t len;
        char32_t r = base::DecodeRune(in, i, len);
        // A genuine U+FFFD in the input decodes to the same value but is three bytes long; length
        // 1 marks a bad byte.
        if (r == 0xFFFD && len == 1) {
          // The key is the offset in text, not in the input, since each replacement adds two
          // bytes. Input 'a', 0xFF, 'b' gives replaced[1] = 0xFF and a text of five bytes.
          replaced[text.size()] = static_cast<unsigned char>(in[i]);
          text += kReplacement;
        } else {
          text.append(in.substr(i, len));
        }
        i += len;
      }
    }
    shadow = text;
    bool in_string = false;
    // Strings are tracked so that digits inside them are not taken for numbers, nor escapes looked
    // for outside them.
    for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      if (in_string) {
        if (c == '"') {
          in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
          if (text[i + 1] != 'u') {
            i++;
            continue;
          }
          int r = hex4(text, i + 2);
          // Ordinary escapes and malformed ones stay as they are; nlohmann judges the latter.
          if (r < 0xD800 || r > 0xDFFF) continue;
          bool paired = r < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                        hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) < 0xE000;
          if (paired) {
            i += 11;
          } else {
            // Both forms are six bytes long, which keeps the offsets equal. Only the lone half is
            // replaced; an escape after it is examined on its own.
            shadow.replace(i, 6, "\\ufffd");
            i += 5;
          }
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '-' || isDigit(c)) {
        size_t n = numberLength(text, i);
        // An incomplete literal such as "1." stays in the shadow, so that nlohmann reports it.
        if (n == 0) continue;
        std::string_view lit = std::string_view(text).substr(i, n);
        if (n >= 300 || lit.find_first_of("eE") != std::string_view::npos) {
          // "1e999" becomes "0e000" and "-1e999" becomes "-0e000". An exponent literal has at
          // least one digit after the "e", so the padding is never empty.
          std::string small = c == '-' ? "-0e" : "0e";
          shadow.replace(i, n, small + std::string(n - small.size(), '0'));
        }
        i += n - 1;
      }
    }
  }
};

// Builds the tree from nlohmann's events and remembers where the last complete piece
// ended, to describe a fault after it.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // Both are kept as references and must outlive the builder. cursor must be the very variable
  // that Cursor writes to; a copy would stay at the start of the text.
  Builder(const Source& src, const char* const& cursor) : src_(src), cursor_(cursor) {}

  bool null() { return scalar(JVal{}); }
  bool boolean(bool b) {
    JVal v;
    v.kind = JVal::Bool;
    v.b = b;
    return scalar(std::move(v));
  }
  // The converted values of the three number events are ignored: number() takes the literal from
  // the text, so 1.50 and integers of any length keep their digits.
  bool number_integer(number_integer_t) { return number(); }
  bool number_unsigned(number_unsigned_t) { return number(); }
  bool number_float(number_float_t, const string_t&) { return number(); }
  bool string(string_t& s) {
    JVal v;
    v.kind = JVal::Str;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  // JSON text does not raise this event, but nlohmann's event interface requires the method.
  bool binary(binary_t&) { return false; }
  bool start_object(size_t) { return open(JVal::Obj); }
  bool start_array(size_t) { return open(JVal::Arr); }
  bool key(string_t& name) {
    // The member starts out as Null; place() fills in its value when the next event arrives.
    stack_.back()->obj.push_back({std::move(name), JVal{}});
    after_ = After::Key;
    end_ = here();
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t read, const std::string&, const nlohmann::detail::exception& ex) {
    // A count of the bytes read, the offending one included, so the fault itself is one before it.
    failed_at_ = read;
    library_text_ = ex.what();
    return false;
  }

  JVal& Root() { return root_; }

  // Go's wording of the first fault in the text.
  std::string Fault() const {
    // Comes first because tooDeep() stops the reader without a parse_error, leaving failed_at_ and
    // library_text_ unset.
    if (too_deep_) return "exceeded max depth";
    std::string_view s = src_.text;
    auto at = [&](size_t k, std::string_view where) {
      if (k >= s.size()) return std::string("unexpected end of JSON input");
      // Quotes the byte from the file, not its replacement: a stray 0xFF reads '\xff' rather than
      // '\xef'.
      auto it = src_.replaced.find(k);
      unsigned char c = it == src_.replaced.end() ? static_cast<unsigned char>(s[k]) : it->second;
      return "invalid character " + quoteChar(c) + " " + std::string(where);
    };
    // Retraces the grammar from the end of the last complete piece; after_ says what may follow.
    // In {"a" 1} the key ends at offset 4, the next byte is the 1 at offset 5, and the answer is
    // "invalid character '1' after object key".
    size_t i = skip(end_);
    bool want_key = false;
    switch (after_) {
      case After::Nothing:
        break;
      case After::Open:
        want_key = stack_.back()->kind == JVal::Obj;
        break;
      case After::Key:
        if (i >= s.size() || s[i] != ':') return at(i, "after object key");
        i = skip(i + 1);
        break;
      case After::Value:
        // With no container open the root value is complete, so anything but white space is one
        // character too many.
        if (stack_.empty()) return at(i, "after top-level value");
        want_key = stack_.back()->kind == JVal::Obj;
        if (i >= s.size() || s[i] != ',') {
          return at(i, want_key ? "after object key:value pair" : "after array element");
        }
        i = skip(i + 1);
        break;
    }
    // In {"a":1,} the comma at offset 6 is passed and the brace at 7 is found where a key must
    // begin.
    if (want_key && (i >= s.size() || s[i] != '"')) return at(i, "looking for beginning of object key string");
    // The opening brackets are missing from the list because they would have raised an event and
    // moved end_ past them.
    if (i >= s.size() || std::string_view("\"-0123456789tfn").find(s[i]) == std::string_view::npos) {
      return at(i, "looking for beginning of value");
    }
    // The piece at i began well and broke at the byte nlohmann read last (the end of
    // the text counts as one read).
    size_t k = failed_at_ == 0 ? s.size() : failed_at_ - 1;
    char c = s[i];
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Guards the index into word below; outside its range nlohmann's own text is given instead.
      if (k <= i || k - i >= word.size()) return library_text_;
      // For [nul] the word begins at 1 and breaks at 4, so word[3] gives: invalid character ']' in
      // literal null (expecting 'l').
      return at(k, "in literal " + std::string(word) + " (expecting " +
                       quoteChar(static_cast<unsigned char>(word[k - i])) + ")");
    }
    if (c == '"') {
      // Depends on the wording of nlohmann's messages; if that changed, these faults would be
      // reported as "in string literal".
      if (library_text_.find("after backslash") != std::string::npos) return at(k, "in string escape code");
      if (library_text_.find("4 hex digits") != std::string::npos) return at(k, "in \\u hexadecimal character escape");
      return at(k, "in string literal");
    }
    if (k == i + 1 && c == '-') return at(k, "in numeric literal");
    // [1.x] breaks at offset 3, right after the point at offset 2.
    if (k > i && s[k - 1] == '.') return at(k, "after decimal point in numeric literal");
    // A number can break after its minus sign, its point or within its exponent; the first two are
    // handled above.
    return at(k, "in exponent of numeric literal");
  }

 private:
  enum class After { Nothing, Open, Key, Value };

  // Measured in the shadow but valid in text too, since both have the same length.
  size_t here() const { return static_cast<size_t>(cursor_ - src_.shadow.data()); }
  size_t skip(size_t i) const {
    while (i < src_.text.size() && isJSONSpace(src_.text[i])) i++;
    return i;
  }
  // Where the value that was just read begins: past white space and the separator
  // that nlohmann has already taken.
  size_t valueStart() const {
    size_t i = skip(end_);
    // For {"a": 12} the key ended at 4; passing the colon and the space gives 6. After an opening
    // bracket there is no separator to pass.
    if (after_ == After::Key || (after_ == After::Value && !stack_.empty())) i = skip(i + 1);
    return i;
  }

  // Stores v where the next value belongs and returns its final address. The pointers in stack_
  // stay valid because only the innermost open container grows, so no vector holding an open
  // container is reallocated.
  JVal* place(JVal v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JVal* top = stack_.back();
    if (top->kind == JVal::Arr) {
      top->arr.push_back(std::move(v));
      return &top->arr.back();
    }
    top->obj.back().value = std::move(v);
    return &top->obj.back().value;
  }
  bool scalar(JVal v) {
    if (stack_.size() >= kMaxDepth) return tooDeep();
    place(std::move(v));
    after_ = After::Value;
    end_ = here();
    return true;
  }
  bool number() {
    if (stack_.size() >= kMaxDepth) return tooDeep();
    size_t start = valueStart();
    size_t n = numberLength(src_.text, start);
    JVal v;
    v.kind = JVal::Num;
    v.text = src_.text.substr(start, n);
    place(std::move(v));
    after_ = After::Value;
    // nlohmann reads one byte past a number to find its end, so here() would be too far; the end
    // comes from the literal's length.
    end_ = start + n;
    return true;
  }
  bool open(JVal::Kind kind) {
    if (stack_.size() >= kMaxDepth) return tooDeep();
    JVal v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    after_ = After::Open;
    end_ = here();
    return true;
  }
  bool close() {
    stack_.pop_back();
    after_ = After::Value;
    end_ = here();
    return true;
  }
  bool tooDeep() {
    too_deep_ = true;
    return false;
  }

  const Source& src_;
  const char* const& cursor_;
  JVal root_;
  // The open containers from the root to the innermost, pointing into root_.
  std::vector<JVal*> stack_;
  After after_ = After::Nothing;
  size_t end_ = 0;
  size_t failed_at_ = 0;
  bool too_deep_ = false;
  std::string library_text_;
};

// A pointer into the shadow text that tells the builder how far nlohmann has read.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  // Shared by the copies nlohmann makes of the iterator, so whichever one advances reports its
  // position.
  const char** seen;
  reference operator*() const { return *p; }
  Cursor& operator++() {
    *seen = ++p;
    return *this;
  }
  Cursor operator++(int) {
    Cursor old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Cursor& o) const { return p == o.p; }
};

base::Result<JVal> readJSON(std::string_view body) {
  Source src(body);
  const char* seen = src.shadow.data();
  Builder b(src, seen);
  // nlohmann passes over a leading byte-order mark; here it is a character too many.
  bool ok = !src.text.starts_with("\xEF\xBB\xBF") &&
            nlohmann::json::sax_parse(Cursor{src.shadow.data(), &seen},
                                      Cursor{src.shadow.data() + src.shadow.size(), &seen}, &b);
  // A byte-order mark is refused without running the reader: Fault() then finds byte 0xEF at
  // offset 0 and reports it as "looking for beginning of value".
  if (!ok) return base::Fail(b.Fault());
  return std::move(b.Root());
}

// What a JSON value is, in the words of a refusal the operator reads.
const char* kindName(JVal::Kind k) {
  switch (k) {
    case JVal::Arr:
      return "a list";
    case JVal::Str:
      return "a text";
    case JVal::Num:
      return "a number";
    case JVal::Bool:
      return "true or false";
    default:
      return "an object";
  }
}

using Table = std::map<std::string, const JVal*>;

// Member names lower-cased; of two names that differ only in letter case the later
// one in the file wins.
Table lower(const JVal& obj) {
  // The values are pointers into obj, which must stay alive and unchanged while the table is used.
  Table t;
  for (auto& [k, v] : obj.obj) t[base::ToLowerASCII(k)] = &v;
  return t;
}

// A missing member, null, a list and an object all give "", so callers cannot tell them apart.
// Numbers come back as written: 1.50 stays "1.50".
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

// A single text, number or boolean becomes a list of one; missing, null and empty values give an
// empty list.
std::vector<std::string> strs(const JVal* v) {
  if (v && v->kind == JVal::Null) return {};
  if (v && v->kind == JVal::Arr) {
    std::vector<std::string> out;
    for (auto& el : v->arr) {
      // One element that is not a text discards the whole list: ["a", 5] gives nothing, although a
      // lone 5 gives "5".
      if (el.kind != JVal::Str) return {};
      out.push_back(el.text);
    }
    return out;
  }
  std::string s = str(v);
  if (s.empty()) return {};
  return {s};
}

// Names that mark a file as using the named layout. "version" counts for this although Parse fills
// no field from it.
const std::set<std::string> kNamed = {"version",   "sender",      "recipients",  "text", "attachments", "vouchertype",
                                      "voucherid", "companyguid", "companyname", "key",  "force"};

// Expects a lower-cased name. True for "var1" to "var10"; "var0", "var01" and "var11" are ordinary
// unknown names.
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

// Works on text, so a JSON true and the number 1 count as well once str() has turned them into
// "true" and "1".
bool truthy(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  return t == "1" || t == "y" || t == "yes" || t == "true";
}

// Splits at every semicolon, trims the pieces and drops the blank ones: "a; ;b" gives "a" and "b".
std::vector<std::string> flatten(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (auto& entry : list) {
    for (std::string_view piece : base::Split(entry, ';')) {
      piece = base::TrimSpace(piece);
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

std::vector<std::string> splitPaths(std::string_view text) {
  // A comma followed by optional white space and a drive root or a UNC start
  // separates two paths; any other comma belongs to a file name.
  std::string out;
  // "C:\a.pdf, D:\b, c.pdf" gives two paths, "C:\a.pdf" and "D:\b, c.pdf": only the first comma
  // has a drive root after it.
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == ',') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r' ||
                                 text[j] == '\v' || text[j] == '\f')) {
        j++;
      }
      auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      bool drive =
          j + 2 < text.size() && letter(text[j]) && text[j + 1] == ':' && (text[j + 2] == '\\' || text[j + 2] == '/');
      bool unc = j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '\\';
      if (drive || unc) {
        out += ';';
        // The loop's own step then lands on the first byte of the next path, which drops the white
        // space between them.
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  // Semicolons already in the text separate paths too, since flatten splits at both kinds alike.
  return flatten({out});
}

// Line ends become "\n": "a\r\nb\rc" gives "a\nb\nc". Outer white space goes last, so blank lines
// at either end vanish too.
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
  return std::string(base::TrimSpace(out));
}

base::Result<DropMessage> Parse(std::string_view bytes) {
  // Measured on the raw bytes, before decoding makes further copies.
  if (static_cast<int64_t>(bytes.size()) > kMaxMessageBytes) return base::Fail(kTooLargeText);
  std::string text = base::DecodeWindowsText(bytes);
  std::string_view body = text;
  // One byte-order mark is accepted here; readJSON refuses any that is left.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto doc = readJSON(body);
  if (!doc) return base::Fail("not valid JSON: " + doc.error().What());
  // A bare null passes as an object without members and ends as an empty message, not a refusal.
  if (doc->kind != JVal::Obj && doc->kind != JVal::Null) {
    return base::Fail(std::string("not valid JSON: the file holds ") + kindName(doc->kind) + ", not an object");
  }
  Table t = lower(*doc);
  JVal empty_obj;
  empty_obj.kind = JVal::Obj;
  // The wrapper's members replace the table, so names standing beside it are ignored, also in the
  // layout check below.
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
    if (numbered(k))
      has_numbered = true;
    else if (kNamed.count(k))
      has_named = true;
  }
  // Unknown names count for neither layout and do not cause a refusal.
  if (has_named && has_numbered) {
    return base::Fail("the file mixes Var1..Var10 fields with named fields; use one layout");
  }
  DropMessage m;
  if (has_numbered) {
    m.Sender = str(get(t, "var1"));
    // Kept as a single entry, even when empty or missing, whereas the named layout gives an empty
    // list for a missing "recipients".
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
    // Also taken when no known name was found; the fields then stay empty, and Parse does not
    // refuse the file for it.
    m.Sender = str(get(t, "sender"));
    m.Recipients = strs(get(t, "recipients"));
    m.Text = str(get(t, "text"));
    // Splits at semicolons only; the comma rule of splitPaths applies to Var4 alone.
    m.Attachments = flatten(strs(get(t, "attachments")));
    m.VoucherType = str(get(t, "vouchertype"));
    m.VoucherID = str(get(t, "voucherid"));
    m.CompanyGUID = str(get(t, "companyguid"));
    m.Key = str(get(t, "key"));
    m.CompanyName = str(get(t, "companyname"));
    m.Force = truthy(str(get(t, "force")));
  }
  // Shared by both layouts. Recipients are left as read, and attachments were already trimmed by
  // flatten.
  m.Text = tidyText(m.Text);
  m.VoucherType = base::ToLowerASCII(base::TrimSpace(m.VoucherType));
  m.Sender = std::string(base::TrimSpace(m.Sender));
  m.VoucherID = std::string(base::TrimSpace(m.VoucherID));
  m.CompanyGUID = std::string(base::TrimSpace(m.CompanyGUID));
  m.CompanyName = std::string(base::TrimSpace(m.CompanyName));
  m.Key = std::string(base::TrimSpace(m.Key));
  return m;
}

}  // namespace velqor::drop
