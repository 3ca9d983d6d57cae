/*
 * Holds the data of one HTTP request and answers byte-range requests. Header names match without
 * regard to ASCII case, while query keys and cookie names must match exactly. A body starts either
 * as a one-shot reader or as ready text; reading moves it between kept, done and failed states,
 * which Body, ReadBody and Discard consult before touching the reader. Query strings stay raw and
 * are decoded at each lookup. For ranges, ParseRange classifies the header against the content
 * size, and AnswerRange turns that result into status and headers.
 */
#include "internal/api/http.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace velqor::api {

const base::Error ErrBodyTooLarge("request body too large");
// The fallback when the reader fails and the body's failure callback gives no reason.
const base::Error ErrBodyIncomplete("request body could not be received");
const base::Error ErrBodySlow("request body arrived too slowly");
const base::Error ErrBodyBusy("the server is receiving too many request bodies at once");

namespace {

// HTTP's optional white space around parameters.
constexpr std::string_view kOWS = " \t";

// Returns -1 for a character that is not a hex digit, which QueryUnescape turns into a failure.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first match in insertion order wins. An absent header and an empty one both give "", so use
// Has to tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// Removes every field of that name first, so one value remains, and it moves to the end of the
// list.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps existing fields of the same name; Values returns them all in the order they were added.
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// Decodes "a%2Fb+c" to "a/b c". On false, out may hold the part decoded before the bad escape, so
// callers must not use it.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: in "%4" the second would lie past the end, while "%41" just fits.
      if (i + 2 >= in.size()) return false;
      int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

void Request::SetBody(BodyReader reader, std::optional<int64_t> content_length, BodyFailure why) {
  reader_ = std::move(reader);
  why_ = std::move(why);
  content_length_ = content_length;
  // With no reader or a declared length of 0, the body counts as read, so ReadBody succeeds
  // without calling the reader or the sink. A missing length means unknown, and the limit is then
  // enforced while reading.
  done_ = !reader_ || (content_length_ && *content_length_ == 0);
  kept_ = false;
  failed_ = false;
  body_.clear();
}

void Request::SetBodyText(std::string body) {
  reader_ = nullptr;
  // The size must be taken before the string is moved away on the next line.
  content_length_ = static_cast<int64_t>(body.size());
  body_ = std::move(body);
  kept_ = true;
  done_ = true;
  failed_ = false;
}

// Reads the whole body once and keeps it, so later calls return the same bytes. The view points
// into body_ and is valid only until the body is set again. After ReadBody has streamed the body
// to its end, nothing is left and this gives an empty view.
base::Result<std::string_view> Request::Body() {
  if (kept_) {
    // Checked on each call, so the limit also covers text given through SetBodyText.
    if (static_cast<int64_t>(body_.size()) > limit_) return base::Fail(ErrBodyTooLarge);
    return std::string_view(body_);
  }
  if (failed_) return base::Fail(fail_err_ ? fail_err_ : ErrBodyTooLarge);
  // Collected in a local string so that a failed read leaves no partial body in body_.
  std::string data;
  auto st = ReadBody([&](std::string_view chunk) {
    data.append(chunk);
    return true;
  });
  if (!st) return base::Fail(st.error());
  body_ = std::move(data);
  kept_ = true;
  return std::string_view(body_);
}

// Passes the body to sink piece by piece; sink returns false to stop. A kept body arrives as one
// piece and can be read again, but a streamed one is consumed by the first call.
base::Status Request::ReadBody(const std::function<bool(std::string_view)>& sink) {
  if (kept_) {
    if (static_cast<int64_t>(body_.size()) > limit_) return base::Fail(ErrBodyTooLarge);
    if (!body_.empty() && !sink(body_)) return base::Fail("request body reading stopped");
    return base::Ok();
  }
  if (failed_) return base::Fail(fail_err_ ? fail_err_ : ErrBodyTooLarge);
  if (done_) return base::Ok();  // no body, or already streamed
  // A body over the limit is refused unread: the answer closes the connection, so none
  // of it is ever taken for a request.
  if (content_length_ && *content_length_ > limit_) {
    failed_ = true;
    return base::Fail(ErrBodyTooLarge);
  }
  int64_t total = 0;
  bool too_large = false, stopped = false;
  bool ok = reader_([&](const char* data, size_t n) {
    total += static_cast<int64_t>(n);
    // Tested before the sink runs, so the sink never sees bytes past the limit. With a limit of 10
    // and two chunks of 6, it gets the first 6, then the total of 12 ends the read.
    if (total > limit_) {
      too_large = true;
      return false;
    }
    if (n > 0 && !sink(std::string_view(data, n))) {
      stopped = true;
      return false;
    }
    return true;
  });
  // The reader works once only; dropping it also makes a later Discard return at once.
  reader_ = nullptr;
  done_ = ok;
  if (too_large || !ok) {
    failed_ = true;
    if (stopped) return base::Fail("request body reading stopped");
    // A body that ended early (the client went away, or was too slow) is not a body
    // that was too large.
    base::Error why = too_large || !why_ ? base::Error() : why_();
    // Going over the limit takes precedence, then the callback's reason, then the general error.
    // It is stored so that later reads report the same cause.
    fail_err_ = too_large ? ErrBodyTooLarge : why ? why : ErrBodyIncomplete;
    return base::Fail(fail_err_);
  }
  return base::Ok();
}

// Reads off a small unread body and throws it away, up to kDrainBytes. A body already refused by
// ReadBody is left unread, because failed_ is set.
void Request::Discard() {
  if (done_ || kept_ || failed_ || !reader_) return;
  if (content_length_ && *content_length_ > kDrainBytes) return;
  int64_t total = 0;
  bool ok = reader_([&](const char*, size_t n) {
    total += static_cast<int64_t>(n);
    return total <= kDrainBytes;
  });
  reader_ = nullptr;
  done_ = ok;
  // Set even after a full drain, so a later read fails instead of passing the discarded body off
  // as an empty one.
  failed_ = true;
}

// Returns the first value for key that decodes. Pairs with a bad escape are skipped: for
// "a=%zz&a=1" the key "a" gives "1". Both a missing key and a bare "a" give "".
std::string Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string k, v;
    if (!QueryUnescape(part.substr(0, eq), k)) continue;
    if (k != key) continue;
    if (eq == std::string_view::npos) return "";
    if (!QueryUnescape(part.substr(eq + 1), v)) continue;
    return v;
  }
  return "";
}

// Only the key is decoded here, so "a=%zz" counts as having "a" although Query finds no usable
// value.
bool Request::HasQuery(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::string k;
    if (QueryUnescape(part.substr(0, part.find('=')), k) && k == key) return true;
  }
  return false;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::Trim(rest.substr(0, semi), kOWS);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splits at the first '=', so the value in "t=a=b" is "a=b". A part without '=' is ignored.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::Trim(part.substr(0, eq), kOWS) != name) continue;
      std::string_view value = base::Trim(part.substr(eq + 1), kOWS);
      // One pair of enclosing quotes is removed. The size test keeps a lone quote, which is both
      // front and back, from being taken for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::RequestURI() const {
  std::string uri = raw_path.empty() ? "/" : raw_path;
  // Tests the flag and not raw_query, so a target ending in a bare '?' keeps it.
  if (has_query) {
    uri += '?';
    uri += raw_query;
  }
  return uri;
}

namespace {

// A decimal number with an optional sign that fits in 64 bits.
bool parseInt64(std::string_view t, int64_t& out) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // At most 19 digits, leading zeros included, so the sum below cannot overflow 64 unsigned bits.
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t v = 0;
  for (char c : t) v = v * 10 + static_cast<uint64_t>(c - '0');
  // The negative side reaches one further, so -9223372036854775808 is accepted while its positive
  // counterpart is not.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (v > limit) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// With size 1000, "bytes=-200" gives start 800 and length 200, and "bytes=900-1999" gives start
// 900 and length 100. One malformed range makes the whole header Invalid, while a range outside
// the content is dropped if another one fits.
RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {RangeRequest::Invalid, {}};
  bool no_overlap = false;
  std::string_view rest = header.substr(prefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view one = base::TrimASCIISpace(rest.substr(0, comma));
    if (!one.empty()) {
      size_t dash = one.find('-');
      if (dash == std::string_view::npos) return {RangeRequest::Invalid, {}};
      std::string_view a = base::TrimASCIISpace(one.substr(0, dash));
      std::string_view b = base::TrimASCIISpace(one.substr(dash + 1));
      int64_t first = 0, last = 0;
      if (a.empty()) {
        // The last n bytes.
        if (b.empty() || b[0] == '-' || !parseInt64(b, last) || last < 0) return {RangeRequest::Invalid, {}};
        // A suffix longer than the content means all of it. With size 0 this gives 0, which
        // overlaps nothing.
        last = std::min(last, size);
        if (last == 0) {
          no_overlap = true;
        } else {
          out.ranges.push_back({size - last, last});
        }
      } else {
        if (!parseInt64(a, first) || first < 0) return {RangeRequest::Invalid, {}};
        if (first >= size) {
          no_overlap = true;
        } else if (b.empty()) {
          out.ranges.push_back({first, size - first});
        } else {
          if (!parseInt64(b, last) || first > last) return {RangeRequest::Invalid, {}};
          last = std::min(last, size - 1);
          out.ranges.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.ranges.empty()) {
    out.kind = no_overlap ? RangeRequest::NoOverlap : RangeRequest::Whole;
    return out;
  }
  int64_t total = 0;
  for (const auto& r : out.ranges) total += r.length;  // each at most size: no overflow
  // Ranges that add up to more than the content cost more than sending it once: "bytes=0-,0-" on
  // 1000 bytes asks for 2000 and becomes Whole.
  out.kind = total > size ? RangeRequest::Whole : RangeRequest::Partial;
  if (out.kind == RangeRequest::Whole) out.ranges.clear();
  return out;
}

// Returns the bytes to send, or nullopt when res already holds a complete 416 answer. For the full
// content the status is left as the caller set it.
std::optional<ByteRange> AnswerRange(std::string_view header, int64_t size, Response& res) {
  RangeRequest rr = ParseRange(header, size);
  auto refuse = [&](std::string text) {
    res.status = 416;
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Set("X-Content-Type-Options", "nosniff");
    res.body = std::move(text);
    return std::nullopt;
  };
  switch (rr.kind) {
    case RangeRequest::Invalid:
      return refuse("invalid range\n");
    case RangeRequest::NoOverlap:
      res.Set("Content-Range", "bytes */" + std::to_string(size));
      return refuse("invalid range: failed to overlap\n");
    case RangeRequest::Partial:
      // Several ranges are answered with the full content, since only a single range gets a 206.
      if (rr.ranges.size() == 1) {
        const ByteRange& r = rr.ranges.front();
        res.status = 206;
        // The header names the last byte, not the length: start 800 and length 200 of 1000 give
        // "bytes 800-999/1000".
        res.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                     "/" + std::to_string(size));
        return r;
      }
      break;
    case RangeRequest::Whole:
      break;
  }
  return ByteRange{0, size};
}

}  // namespace velqor::api
