// The lenient XML reader over expat. TallyPrime's answers are not always well formed:
// company and party names arrive with undefined entities, and some answers close
// elements out of order. A first pass mends those two faults (and nothing else)
// before expat reads the text strictly, so every other syntax error still fails.
#include <expat.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "internal/tally/internal.h"

namespace velqor::tally {

namespace {

constexpr char kRoot[] = "vq.answer";

bool NameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool NameChar(unsigned char c) { return NameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool XMLChar(uint32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Length of a well-formed reference at s (which starts with '&'), or 0.
size_t ReferenceLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s[1] == '#') {
    size_t i = 2;
    int base = 10;
    if (i < s.size() && s[i] == 'x') {
      base = 16;
      ++i;
    }
    size_t digits = i;
    uint64_t v = 0;
    while (i < s.size() && (base == 16 ? std::isxdigit(static_cast<unsigned char>(s[i]))
                                       : std::isdigit(static_cast<unsigned char>(s[i])))) {
      int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (std::tolower(s[i]) - 'a' + 10);
      v = v * base + d;
      if (v > 0x10FFFF) v = 0x110000;
      ++i;
    }
    if (i == digits || i >= s.size() || s[i] != ';') return 0;
    return XMLChar(static_cast<uint32_t>(v)) ? i + 1 : 0;
  }
  size_t i = 1;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != ';') return 0;
  std::string_view name = s.substr(1, i - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return i + 1;
  return 0;
}

// Copies text, turning every '&' that does not start a known reference into "&amp;".
void AppendText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    size_t n = ReferenceLength(s.substr(amp));
    if (n) {
      out.append(s.substr(amp, n));
      i = amp + n;
    } else {
      out.append("&amp;");
      i = amp + 1;
    }
  }
}

base::Error SyntaxError(std::string_view doc, size_t at, std::string_view what) {
  size_t line = 1 + std::count(doc.begin(), doc.begin() + std::min(at, doc.size()), '\n');
  return base::Error("XML syntax error on line " + std::to_string(line) + ": " + std::string(what));
}

// The end of a tag starting at i ('<'): the index of its '>' (quotes respected), or npos.
size_t TagEnd(std::string_view doc, size_t i) {
  char quote = 0;
  for (size_t j = i + 1; j < doc.size(); ++j) {
    char c = doc[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return j;
    }
  }
  return std::string_view::npos;
}

// The end of a directive such as <!DOCTYPE ...>, with its internal subset.
size_t DirectiveEnd(std::string_view doc, size_t i) {
  char quote = 0;
  int depth = 0;
  for (size_t j = i + 2; j < doc.size(); ++j) {
    char c = doc[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '<') {
      ++depth;
    } else if ((c == ']' || c == '>') && depth > 0) {
      --depth;
    } else if (c == '>') {
      return j;
    }
  }
  return std::string_view::npos;
}

// The encoding named by an XML declaration must be UTF-8 (or none).
base::Error CheckDeclaration(std::string_view decl) {
  size_t e = decl.find("encoding");
  if (e == std::string_view::npos) return {};
  size_t q = decl.find_first_of("\"'", e);
  if (q == std::string_view::npos) return {};
  size_t q2 = decl.find(decl[q], q + 1);
  if (q2 == std::string_view::npos) return {};
  std::string enc(decl.substr(q + 1, q2 - q - 1));
  if (enc.empty() || base::EqualFoldASCII(enc, "utf-8")) return {};
  return base::Error("the XML declaration names the encoding " + base::Quote(enc) + ", but only UTF-8 can be read");
}

base::Error ValueTooLong(const XMLLimits& limits) {
  return base::Error("the answer has a text or attribute value longer than " + std::to_string(limits.value) +
                     " bytes, longer than any in a TallyPrime report");
}

base::Error TagTooLong(const XMLLimits& limits) {
  return base::Error("the answer has a tag or comment longer than " + std::to_string(limits.tag) +
                     " bytes, longer than any in a TallyPrime report");
}

// The attributes of a start tag (the text after its name), counted and measured by
// their quoted values: every attribute the reader accepts has exactly one.
base::Error CheckAttributes(std::string_view attrs, const XMLLimits& limits) {
  size_t count = 0, from = 0;
  char quote = 0;
  for (size_t k = 0; k < attrs.size(); ++k) {
    char c = attrs[k];
    if (quote) {
      if (c != quote) continue;
      if (k - from > limits.value) return ValueTooLong(limits);
      quote = 0;
    } else if (c == '"' || c == '\'') {
      if (++count > limits.attributes) {
        return base::Error("the answer has an element with more than " + std::to_string(limits.attributes) +
                           " attributes, more than a TallyPrime report gives one");
      }
      quote = c;
      from = k + 1;
    }
  }
  if (quote && attrs.size() - from > limits.value) return ValueTooLong(limits);
  return {};
}

// Mend's steps for text and the tags of elements: what is open so far, and the
// limits. Each takes the piece at doc[i] and moves i past it; a tag step returns
// false when the tag runs to the end of the text, which is copied as it is (expat
// reports it) and i left at the tag.
struct TagMender {
  std::string_view doc;
  const XMLLimits& limits;
  std::string& out;
  struct Open {
    std::string name;
    size_t text = 0;  // bytes of its own text so far, white space aside
  };
  std::vector<Open> open;
  size_t elements = 0;

  // A run of text (or a CDATA section's) of the innermost open element. An element's
  // runs between its children are joined into its one text; the white space that
  // indents the children of a long list is not counted, as it is never a value.
  base::Error Measure(std::string_view run) {
    if (run.size() > limits.value) return ValueTooLong(limits);
    if (open.empty()) return {};
    open.back().text += static_cast<size_t>(std::count_if(run.begin(), run.end(), [](char c) { return !Space(c); }));
    if (open.back().text > limits.value) return ValueTooLong(limits);
    return {};
  }

  // Character data up to the next markup.
  base::Status Text(size_t& i) {
    size_t lt = doc.find('<', i);
    if (lt == std::string_view::npos) lt = doc.size();
    if (auto e = Measure(doc.substr(i, lt - i))) return base::Fail(e);
    AppendText(out, doc.substr(i, lt - i));
    i = lt;
    return {};
  }

  // A comment, CDATA section or processing instruction, copied as it is (expat
  // reports one left open).
  base::Status Section(size_t& i) {
    std::string_view rest = doc.substr(i);
    bool cdata = rest.starts_with("<![CDATA[");
    std::string_view close = rest.starts_with("<!--") ? "-->" : cdata ? "]]>" : "?>";
    size_t content_end = std::min(doc.find(close, i + 2), doc.size());
    size_t end = std::min(content_end + close.size(), doc.size());
    if (cdata) {
      if (auto e = Measure(doc.substr(i + 9, content_end - (i + 9)))) return base::Fail(e);
    } else if (end - i > limits.tag) {
      return base::Fail(TagTooLong(limits));
    }
    out.append(doc.substr(i, end - i));
    i = end;
    return {};
  }

  // An end tag first closes what is still open inside the element it names.
  base::Result<bool> EndTag(size_t& i) {
    size_t j = i + 2;
    while (j < doc.size() && !Space(doc[j]) && doc[j] != '>') ++j;
    std::string name(doc.substr(i + 2, j - i - 2));
    size_t end = doc.find('>', j);
    if ((end == std::string_view::npos ? doc.size() : end + 1) - i > limits.tag) return base::Fail(TagTooLong(limits));
    if (end == std::string_view::npos) {
      out.append(doc.substr(i));
      return false;
    }
    while (!open.empty() && open.back().name != name) {
      out += "</";
      out += open.back().name;
      out += ">";
      open.pop_back();
    }
    if (open.empty()) return base::Fail(SyntaxError(doc, i, "unexpected end element </" + name + ">"));
    open.pop_back();
    out.append(doc.substr(i, end + 1 - i));
    i = end + 1;
    return true;
  }

  // A start tag opens its element, unless it is an empty-element tag.
  base::Result<bool> StartTag(size_t& i) {
    size_t j = i + 1;
    while (j < doc.size() && NameChar(static_cast<unsigned char>(doc[j]))) ++j;
    std::string name(doc.substr(i + 1, j - i - 1));
    size_t end = TagEnd(doc, i);
    if (end == std::string_view::npos) {
      if (auto e = CheckAttributes(doc.substr(j), limits)) return base::Fail(e);
      if (doc.size() - i > limits.tag) return base::Fail(TagTooLong(limits));
      out.append(doc.substr(i));
      return false;
    }
    if (++elements > limits.elements) {
      return base::Fail("the answer has more than " + std::to_string(limits.elements) +
                        " elements, more than a TallyPrime report holds");
    }
    if (auto e = CheckAttributes(doc.substr(j, end - j), limits)) return base::Fail(e);
    if (end + 1 - i > limits.tag) return base::Fail(TagTooLong(limits));
    AppendText(out, doc.substr(i, end + 1 - i));
    if (doc[end - 1] != '/') {
      if (open.size() >= limits.depth) {
        return base::Fail("the answer nests elements more than " + std::to_string(limits.depth) +
                          " levels deep, deeper than a TallyPrime report");
      }
      open.push_back({std::move(name)});
    }
    i = end + 1;
    return true;
  }
};

// The balanced text for expat, inside a root element of our own.
base::Result<std::string> Mend(std::string_view doc, const XMLLimits& limits) {
  std::string out;
  out.reserve(doc.size() + 64);
  size_t i = 0;
  out += "<";
  out += kRoot;
  out += ">";
  TagMender m{doc, limits, out};
  while (i < doc.size()) {
    if (doc[i] != '<') {
      if (auto st = m.Text(i); !st) return base::Fail(st.error());
      continue;
    }
    std::string_view rest = doc.substr(i);
    if (rest.starts_with("<?xml") && rest.size() > 5 && (Space(rest[5]) || rest[5] == '?')) {
      // The text is UTF-8 by now; a declaration naming another encoding is wrong about it.
      size_t end = doc.find("?>", i);
      if (end == std::string_view::npos) return base::Fail(SyntaxError(doc, doc.size(), "unexpected EOF"));
      if (auto e = CheckDeclaration(doc.substr(i, end + 2 - i))) return base::Fail(e);
      i = end + 2;
      continue;
    }
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[") || rest.starts_with("<?")) {
      if (auto st = m.Section(i); !st) return base::Fail(st.error());
      continue;
    }
    if (rest.starts_with("<!")) {  // a directive: nothing in it is used
      size_t end = DirectiveEnd(doc, i);
      if (end == std::string_view::npos) return base::Fail(SyntaxError(doc, doc.size(), "unexpected EOF"));
      i = end + 1;
      continue;
    }
    if (rest.starts_with("</")) {
      auto step = m.EndTag(i);
      if (!step) return base::Fail(step.error());
      if (!*step) break;
      continue;
    }
    if (rest.size() > 1 && NameStart(static_cast<unsigned char>(rest[1]))) {
      auto step = m.StartTag(i);
      if (!step) return base::Fail(step.error());
      if (!*step) break;
      continue;
    }
    out += '<';  // expat names the fault
    ++i;
  }
  if (i >= doc.size() && !m.open.empty()) return base::Fail(SyntaxError(doc, doc.size(), "unexpected EOF"));
  out += "</";
  out += kRoot;
  out += ">";
  return out;
}

struct Reader {
  const XMLEvents* ev;
  XML_Parser parser = nullptr;
  int depth = 0;
  std::string text;
  std::string failure;  // what a handler threw; the parse stops there
  // Runs one handler step; an exception must not unwind through expat's C
  // frames, so it stops the parse and is reported by readXML.
  template <class F>
  void Guard(F&& f) {
    if (!failure.empty()) return;
    try {
      f();
    } catch (const std::exception& e) {
      failure = std::string("xml: a handler failed: ") + e.what();
    } catch (...) {
      failure = "xml: a handler failed";
    }
    if (!failure.empty()) XML_StopParser(parser, XML_FALSE);
  }
  void Flush() {
    if (!text.empty()) {
      if (ev->text && depth > 0) ev->text(text);
      text.clear();
    }
  }
};

void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* r = static_cast<Reader*>(user);
  r->Guard([&] {
    r->Flush();
    if (r->depth++ == 0) return;  // our own root
    std::vector<std::pair<std::string, std::string>> list;
    for (int k = 0; attrs[k]; k += 2) list.emplace_back(attrs[k], attrs[k + 1]);
    if (r->ev->start) r->ev->start(name, list);
  });
}

void OnEnd(void* user, const XML_Char* name) {
  auto* r = static_cast<Reader*>(user);
  r->Guard([&] {
    r->Flush();
    if (--r->depth == 0) return;
    if (r->ev->end) r->ev->end(name);
  });
}

void OnText(void* user, const XML_Char* s, int len) {
  auto* r = static_cast<Reader*>(user);
  r->Guard([&] { r->text.append(s, static_cast<size_t>(len)); });
}

void OnBoundary(void* user) {
  auto* r = static_cast<Reader*>(user);
  r->Guard([&] { r->Flush(); });
}
void OnComment(void* user, const XML_Char*) { OnBoundary(user); }
void OnPI(void* user, const XML_Char*, const XML_Char*) { OnBoundary(user); }

}  // namespace

base::Status readXML(std::string_view doc, const XMLEvents& ev, const XMLLimits& limits) {
  auto mended = Mend(doc, limits);
  if (!mended) return base::Fail(mended.error());
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return base::Fail("xml: out of memory");
  Reader r{&ev, p};
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetCdataSectionHandler(p, OnBoundary, OnBoundary);
  XML_SetCommentHandler(p, OnComment);
  XML_SetProcessingInstructionHandler(p, OnPI);
  const std::string& s = *mended;
  base::Status st;
  // expat takes an int length; feed large answers in pieces.
  constexpr size_t kChunk = 1 << 20;
  size_t off = 0;
  do {
    size_t n = std::min(kChunk, s.size() - off);
    bool last = off + n == s.size();
    if (XML_Parse(p, s.data() + off, static_cast<int>(n), last) != XML_STATUS_OK) {
      if (!r.failure.empty()) {
        st = base::Fail(r.failure);
        break;
      }
      st = base::Fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                      XML_ErrorString(XML_GetErrorCode(p)));
      break;
    }
    off += n;
  } while (off < s.size());
  XML_ParserFree(p);
  return st;
}

base::Status walk(
    std::string_view doc,
    const std::function<void(const std::string& name, const Table& attrs, const Table& children)>& visit) {
  struct Frame {
    std::string name;
    Table attrs, children;
    std::string text;
  };
  std::vector<Frame> stack;
  bool unbalanced = false;
  XMLEvents ev;
  ev.start = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs) {
    Frame f;
    f.name = name;
    for (const auto& [k, v] : attrs) f.attrs[base::ToUpperASCII(k)] = v;
    stack.push_back(std::move(f));
  };
  ev.text = [&](const std::string& text) {
    if (!stack.empty()) stack.back().text += text;
  };
  ev.end = [&](const std::string&) {
    if (stack.empty()) {
      unbalanced = true;
      return;
    }
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (!stack.empty()) stack.back().children[base::ToUpperASCII(f.name)] = std::string(base::TrimASCIISpace(f.text));
    visit(f.name, f.attrs, f.children);
  };
  auto st = readXML(doc, ev);
  if (unbalanced) return base::Fail("unbalanced XML");
  return st;
}

}  // namespace velqor::tally
