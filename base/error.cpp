/*
 * Errors are shared, linked nodes: constructing an Error from text allocates a node, and the
 * node's address is the error's identity. Copies share that node, so Is can recognise a sentinel
 * by pointer while walking the cause links. Wrap joins step and cause into one text up front, so
 * What never has to walk the chain. Quote stands apart from the chain and renders a string as a
 * double-quoted, escaped literal.
 */
#include "base/error.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base {

namespace {
// What returns a reference, so the empty Error needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(std::string text, Error cause) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
  node_->cause = std::move(cause.node_);
}

const std::string& Error::What() const { return node_ ? node_->text : kEmpty; }

// The cause is stored as pointer-to-const while Error holds a non-const pointer, hence the cast.
// The result shares the same node, so its identity still matches in Is.
Error Error::Cause() const {
  Error e;
  if (node_ && node_->cause) e.node_ = std::const_pointer_cast<Node>(node_->cause);
  return e;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, never the end of a non-empty chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// With an empty cause the result is the step alone, without ": ", and is still a real error.
Error Wrap(std::string_view step, const Error& cause) {
  if (!cause) return Error(std::string(step));
  std::string text(step);
  text += ": ";
  text += cause.What();
  return Error(std::move(text), cause);
}

namespace {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  return IsPrintableRune(r);
}

// Writes the highest digit first: v = 0x200B with digits = 4 gives "200b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (i * 4)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, n);
    // A real U+FFFD takes three bytes in UTF-8, so width 1 marks an undecodable byte, which is
    // escaped by its own value.
    if (r == 0xFFFD && n == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += n;
    // Quote and backslash are printable, so they must be escaped before the IsPrint test below.
    // Each continue goes on to the next rune.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendUTF8(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace base
