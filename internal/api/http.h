// The request and response that every API handler sees. They hide the HTTP server
// library so that handlers, tests and other packages never include it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velqor::api {

// Reading a body past its limit fails with this error.
extern const base::Error ErrBodyTooLarge;    // "request body too large"
extern const base::Error ErrBodyIncomplete;  // "request body could not be received"
// The body stopped arriving, or came slower than the server's minimum rate.
extern const base::Error ErrBodySlow;  // "request body arrived too slowly"
// The server holds as many unchecked bodies as its memory budget allows.
extern const base::Error ErrBodyBusy;  // "the server is receiving too many request bodies at once"

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Feeds the body to a sink chunk by chunk; returns false when reading failed or the
// sink stopped. Called at most once.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;
// Why a reader failed (ErrBodySlow, ErrBodyTooLarge, ...); an empty error when it
// cannot say, which reads as ErrBodyIncomplete.
using BodyFailure = std::function<base::Error()>;

class Request {
 public:
  std::string method;
  std::string path;        // decoded path used for routing
  std::string raw_path;    // the path as it came in the request line (escaped form)
  std::string raw_query;   // the text after "?", without it
  bool has_query = false;  // the request target held a "?"
  // The host (and port) an absolute-form request target names ("http://host/path"),
  // checked as the Host header is; nothing for the usual form ("/path").
  std::optional<std::string> target_authority;
  std::string remote_addr;
  int remote_port = 0;
  Headers headers;
  std::map<std::string, std::string> params;  // path parameters such as {id}
  base::Context ctx;                          // ends when the server shuts down

  // The body source; the server sets it. Without one the body is empty.
  void SetBody(BodyReader reader, std::optional<int64_t> content_length, BodyFailure why = {});
  void SetBodyText(std::string body);
  // The largest body a handler may read; reading past it fails with ErrBodyTooLarge.
  void SetBodyLimit(int64_t limit) { limit_ = limit; }
  int64_t BodyLimit() const { return limit_; }
  // The whole body, read once under the limit and kept; later calls return the same.
  base::Result<std::string_view> Body();
  // Streams the body (or the kept copy) to sink under the limit, without keeping it.
  base::Status ReadBody(const std::function<bool(std::string_view)>& sink);
  // Reads and drops an unread body of at most kDrainBytes, so the connection can
  // carry the next request (the server calls it after the handler).
  void Discard();
  static constexpr int64_t kDrainBytes = int64_t(16) << 20;
  // Whether the body source was read to its end or has none.
  bool BodyDone() const { return done_; }
  std::optional<int64_t> ContentLength() const { return content_length_; }

  // The first header value, "" when absent.
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query key (decoded), "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // The value of the first cookie with that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string Param(const std::string& name) const;
  // The request URI that signatures cover: escaped path ("/" when empty), then "?"
  // and the raw query when the target held a "?".
  std::string RequestURI() const;

 private:
  BodyReader reader_;
  BodyFailure why_;
  std::optional<int64_t> content_length_;
  int64_t limit_ = 1 << 20;
  bool done_ = true;
  bool failed_ = false;
  base::Error fail_err_;  // why reading failed: too large, or the connection broke
  bool kept_ = false;
  std::string body_;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent chunked: the function writes pieces through write
  // (which returns false once the client is gone) and returns when the stream ends.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
  // The stream's exact length when known (sent with Content-Length instead of chunked);
  // -1 when unknown.
  int64_t stream_length = -1;
  // Close the connection after this answer (set when a body was left unread).
  bool close = false;

  void Set(std::string_view name, std::string value) { headers.Set(name, std::move(value)); }
};

using HandlerFunc = std::function<void(Request&, Response&)>;

// Percent-decoding of a query component ("+" is a blank); false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);

// One run of bytes of a file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// What a Range header asks of a file of size bytes.
struct RangeRequest {
  enum Kind {
    Whole,      // no ranges, or ranges that together ask for more than the file: send it all
    Partial,    // ranges, each inside the file
    Invalid,    // not a well-formed byte-range header: 416 "invalid range"
    NoOverlap,  // every range starts past the end: 416 "invalid range: failed to overlap"
  } kind = Whole;
  std::vector<ByteRange> ranges;
};

// Reads "bytes=a-b", "bytes=a-", "bytes=-n" and lists of them. Numbers are decimal
// with an optional sign and must fit in 64 bits; a range reaching past the end ends
// at the last byte; a range starting past the end (and a suffix of zero bytes, which
// asks for nothing) does not overlap and is left out.
RangeRequest ParseRange(std::string_view header, int64_t size);

// Applies the Range header to an answer of size bytes: a 416 answer when it cannot be
// served (nullopt), else the bytes to send: one range with 206 and Content-Range, or
// the whole file with the status left alone (several ranges are answered with the
// whole file too).
std::optional<ByteRange> AnswerRange(std::string_view header, int64_t size, Response& res);

}  // namespace velqor::api
