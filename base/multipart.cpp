/*
 * Parses media type strings and splits a multipart form body that arrives in pieces of any size.
 * Feed appends to buf_ and run steps through the states: preamble lines, then headers, data and a
 * delimiter line for each part, until End, Broken or Stopped, after which no more input is taken.
 * Steps consume what they can decide and leave the rest in buf_ for the next call. The callbacks
 * run inside Feed or Finish, so set them before the first Feed; Finish has to follow the last one
 * for a cut-off body to be reported.
 */
#include "base/multipart.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace base {

namespace {

// Header blocks larger than this are refused: no browser writes one.
constexpr size_t kMaxHeaderBytes = 64 << 10;

bool TSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool TokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !TSpecial(c);
}

bool LWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipSpace(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n')) ++i;
  return v.substr(i);
}

std::string_view Token(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && TokenChar(v[i])) ++i;
  std::string_view t = v.substr(0, i);
  v.remove_prefix(i);
  return t;
}

// A token or a quoted string (a backslash escapes only the special characters, so
// Windows paths written unescaped keep their backslashes).
bool Value(std::string_view& v, std::string& out) {
  out.clear();
  if (v.empty()) return false;
  if (v[0] != '"') {
    std::string_view t = Token(v);
    if (t.empty()) return false;
    out = t;
    return true;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // In "C:\dir" the backslash stands before a d, which is not special, so both are kept; \"
    // yields just the quote and does not end the value.
    if (c == '\\' && i + 1 < v.size() && TSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    out.push_back(c);
  }
  return false;  // no closing quote
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded (RFC 2231), for UTF-8 and US-ASCII.
bool Decode2231(std::string_view v, std::string& out) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = ToLowerASCII(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view enc = v.substr(b + 1);
  out.clear();
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      if (i + 2 >= enc.size()) return false;
      int h = Hex(enc[i + 1]), l = Hex(enc[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(enc[i]);
    }
  }
  return true;
}

}  // namespace

bool ParseMediaType(std::string_view text, std::string& type, std::map<std::string, std::string>& params) {
  params.clear();
  size_t semi = text.find(';');
  std::string_view t = TrimSpace(text.substr(0, semi));
  type = ToLowerASCII(t);
  {
    std::string_view rest = t;
    std::string_view major = Token(rest);
    if (major.empty()) return false;
    // A type without a slash is accepted as well, which lets headers() parse "form-data; name=..."
    // with this function.
    if (!rest.empty()) {
      if (rest[0] != '/') return false;
      rest.remove_prefix(1);
      if (Token(rest).empty() || !rest.empty()) return false;
    }
  }
  if (semi == std::string_view::npos) return true;
  std::string_view v = text.substr(semi);
  std::map<std::string, std::string> extended;
  while (true) {
    v = SkipSpace(v);
    if (v.empty()) break;
    if (v[0] != ';') return false;
    v = SkipSpace(v.substr(1));
    if (v.empty()) break;  // a trailing semicolon is harmless
    std::string key = ToLowerASCII(Token(v));
    if (key.empty()) return false;
    v = SkipSpace(v);
    if (v.empty() || v[0] != '=') return false;
    v = SkipSpace(v.substr(1));
    std::string value;
    if (!Value(v, value)) return false;
    // Names ending in a star are kept apart, so filename and filename* may both be given without
    // counting as a duplicate.
    auto& table = (!key.empty() && key.back() == '*') ? extended : params;
    if (table.count(key)) return false;  // a name given twice is ambiguous
    table[key] = std::move(value);
  }
  // Applied after the plain values, so the extended form wins whatever the order:
  // filename="e.txt"; filename*=UTF-8''%C3%A9.txt gives é.txt. One that cannot be decoded is
  // dropped and the plain value stays.
  for (auto& [key, value] : extended) {
    std::string plain = key.substr(0, key.size() - 1);
    std::string decoded;
    if (Decode2231(value, decoded)) params[plain] = std::move(decoded);
  }
  return true;
}

FormReader::FormReader(std::string boundary) : dash_("--" + std::move(boundary)) {}

Result<FormReader> FormReader::Open(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseMediaType(content_type, type, params) || type != "multipart/form-data") {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) {
    return Fail("no multipart boundary param in Content-Type");
  }
  return FormReader(it->second);
}

void FormReader::fail(std::string text) {
  state_ = State::Broken;
  err_ = std::move(text);
}

bool FormReader::Feed(std::string_view chunk) {
  if (state_ == State::End || state_ == State::Broken || state_ == State::Stopped) return false;
  buf_.append(chunk);
  run();
  return !(state_ == State::End || state_ == State::Broken || state_ == State::Stopped);
}

void FormReader::Finish() {
  if (state_ == State::End || state_ == State::Broken || state_ == State::Stopped) return;
  // With eof_ set the steps stop waiting and settle: a closing delimiter without a line end is
  // accepted, and an unfinished header block or part fails.
  eof_ = true;
  run();
  if (!(state_ == State::End || state_ == State::Broken || state_ == State::Stopped)) fail("unexpected EOF");
}

// Sets the next state on success and changes nothing on false. For boundary x, "--x" leads to
// Headers and "--x--" to End, with trailing blanks allowed; "--xy" leaves a y over and is no
// delimiter.
bool FormReader::boundaryLine(std::string_view line, bool had_cr) {
  if (line.substr(0, dash_.size()) != dash_) return false;
  std::string_view rest = line.substr(dash_.size());
  bool final = rest.substr(0, 2) == "--";
  if (final) rest.remove_prefix(2);
  while (!rest.empty() && LWSP(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) return false;
  if (final) {
    state_ = State::End;
    return true;
  }
  // The first delimiter line tells how the writer ends its lines.
  if (first_ && !had_cr) nl_ = "\n";
  first_ = false;
  state_ = State::Headers;
  return true;
}

bool FormReader::headers(std::string_view block) {
  Part part;
  std::string name, value;
  // A header is looked at once the next one starts or the block ends, since folded lines may still
  // extend its value. The first call finds an empty name and does nothing.
  auto flush = [&] {
    if (EqualFoldASCII(name, "Content-Disposition")) {
      std::string disposition;
      std::map<std::string, std::string> params;
      if (ParseMediaType(value, disposition, params)) {
        if (disposition == "form-data") part.name = params["name"];
        part.file_name = params["filename"];
      }
    }
    name.clear();
    value.clear();
  };
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // the blank line that ends the block
    if (LWSP(line.front())) {    // a folded continuation
      value += " ";
      value += TrimSpace(line);
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail("multipart: NextPart: malformed MIME header line: " + std::string(line));
      return false;
    }
    name = TrimSpace(line.substr(0, colon));
    value = TrimSpace(line.substr(colon + 1));
  }
  flush();
  Take take = OnPart ? OnPart(part) : Take::Skip;
  if (take == Take::Stop) {
    state_ = State::Stopped;
    return false;
  }
  deliver_ = take == Take::Data;
  // The data is searched as if a line end stood before it, so that a part whose data
  // is empty and is followed at once by the delimiter is found like any other.
  buf_.insert(0, nl_);
  // For boundary x, an empty part leaves "\r\n--x" at the front of buf_, which readData matches at
  // 0; virt_ tells emit how many of these bytes are not the part's own.
  virt_ = nl_.size();
  state_ = State::Data;
  return true;
}

void FormReader::run() {
  while (true) {
    bool more = false;
    switch (state_) {
      case State::End:
      case State::Broken:
      case State::Stopped:
        return;
      case State::Preamble:
      case State::BoundaryLine:
        more = readLine();
        break;
      case State::Headers:
        more = readHeaders();
        break;
      case State::Data:
        more = readData();
        break;
    }
    if (!more) return;
  }
}

bool FormReader::readLine() {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) {
    if (eof_) {
      // The closing delimiter may end the body without a line end.
      if (!buf_.empty() && !skipping_ && boundaryLine(buf_, false) && state_ == State::End) {
        buf_.clear();
        return true;
      }
      fail("unexpected EOF");
      return false;
    }
    if (state_ == State::Preamble && buf_.size() > dash_.size() + 256) {
      skipping_ = true;  // this line is too long to be a delimiter
      buf_.clear();
    } else if (buf_.size() > kMaxHeaderBytes) {
      fail("multipart: NextPart: line too long");
    }
    return false;
  }
  std::string line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  bool had_cr = !line.empty() && line.back() == '\r';
  if (had_cr) line.pop_back();
  bool was_skipping = skipping_;
  skipping_ = false;
  bool preamble = state_ == State::Preamble;
  // The tail of a skipped line is not tested, or delimiter-like text in the middle of a long
  // preamble line could start a part.
  if (!was_skipping && boundaryLine(line, had_cr)) return true;
  // Stray lines are dropped in the preamble, but after a part the line must be a delimiter: "--x
  // foo" gets past delimiterEnds because of the blank and fails here.
  if (!preamble) {
    fail("multipart: expecting a new Part; got line " + Quote(line + (had_cr ? "\r\n" : "\n")));
    return false;
  }
  return true;
}

// Nothing is consumed until the blank line has arrived, so each call scans the block from its
// start again. A blank line straight away gives a part with no headers.
bool FormReader::readHeaders() {
  size_t start = 0;
  size_t end = std::string::npos;
  while (true) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    size_t len = nl - start;
    if (len == 0 || (len == 1 && buf_[start] == '\r')) {
      end = nl + 1;
      break;
    }
    start = nl + 1;
  }
  if (end == std::string::npos) {
    if (buf_.size() > kMaxHeaderBytes) {
      fail("multipart: NextPart: message too large");
    } else if (eof_) {
      fail("unexpected EOF");
    }
    return false;
  }
  std::string block = buf_.substr(0, end);
  // The block has to go before headers() runs, because that puts the line end at the front of buf_
  // and expects the data right behind it.
  buf_.erase(0, end);
  return headers(block);
}

// With "\r\nabc" before the delimiter and virt_ at 2, emit(5) passes on "abc" and erases all five
// bytes. The view points into buf_ and is good only during the OnData call. An empty piece is not
// delivered.
bool FormReader::emit(size_t k) {
  size_t skip = std::min(k, virt_);
  virt_ -= skip;
  bool ok = true;
  if (deliver_ && k > skip && OnData) ok = OnData(std::string_view(buf_).substr(skip, k - skip));
  buf_.erase(0, k);
  if (!ok) state_ = State::Stopped;
  return ok;
}

int FormReader::delimiterEnds(size_t after) const {
  if (after >= buf_.size()) return eof_ ? 1 : 0;
  char c = buf_[after];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (after + 1 >= buf_.size()) return eof_ ? -1 : 0;
  return buf_[after + 1] == '-' ? 1 : -1;
}

bool FormReader::readData() {
  const std::string delim = nl_ + dash_;
  size_t from = 0;
  while (true) {
    size_t i = buf_.find(delim, from);
    if (i == std::string::npos) {
      if (eof_) {
        fail("unexpected EOF");
        return false;
      }
      // The end of the buffer may hold the start of a delimiter, so one byte less than its length
      // stays back. With the 5-byte "\r\n--x" and 12 bytes buffered, 8 go out and 4 stay.
      size_t keep = std::min(buf_.size(), delim.size() - 1);
      size_t k = buf_.size() - keep;
      // The inserted line end goes whole or not at all, so the delimiter can
      // still be found right at the start of the data.
      if (k < virt_) k = 0;
      emit(k);
      return false;
    }
    int match = delimiterEnds(i + delim.size());
    if (match < 0) {
      // A longer line such as "--xy" is data; the search resumes one byte on, and these bytes are
      // delivered with what follows.
      from = i + 1;
      continue;
    }
    if (match == 0) {
      // The data before the undecided delimiter goes out now; the delimiter itself stays at the
      // front of buf_ and is found again at 0 on the next call.
      emit(i);  // i is 0 or past the inserted line end
      return false;
    }
    if (!emit(i)) return false;
    break;
  }
  // buf_ now starts with the line end and the delimiter line.
  buf_.erase(0, nl_.size());
  virt_ = 0;
  state_ = State::BoundaryLine;
  // Runs once the delimiter is recognised but before the rest of its line is read; skipped parts
  // get no call.
  if (deliver_ && OnPartEnd && !OnPartEnd()) {
    state_ = State::Stopped;
    return false;
  }
  return true;
}

}  // namespace base
