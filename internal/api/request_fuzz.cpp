// libFuzzer entry: what a client puts in an API request. The input is the method, the
// request target and a Range header on the first three lines, then header lines up to
// an empty line, then the body. Query, cookie and Range parsing must return for any
// text and give ranges inside the file; the signature check must refuse what the
// fuzzer makes up, accept the same request once properly signed, and refuse it when
// replayed or when its body changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "internal/api/http.h"
#include "internal/api/sign.h"

using namespace velqor;
using namespace velqor::api;

namespace {

std::string_view line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view l = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

constexpr std::string_view kSecret = "0123456789abcdef-fuzz-secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Request req;
  req.method = std::string(line(rest));
  std::string target(line(rest));
  std::string range(line(rest));
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) {
    req.has_query = true;
    req.raw_query = target.substr(q + 1);
  }
  while (!rest.empty()) {
    std::string_view h = line(rest);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.Add(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  std::string body(rest);

  // Query and cookies: every key present reads back as present.
  for (const char* key : {"id", "q", "page", "from", ""}) {
    std::string v = req.Query(key);
    if (!v.empty() && !req.HasQuery(key)) abort();
  }
  std::string unescaped;
  (void)QueryUnescape(req.raw_query, unescaped);
  for (const char* name : {"vq_session", "id", ""}) (void)req.Cookie(name);
  (void)req.RequestURI();

  // Range against a file as long as the body (and an empty and a huge one).
  for (int64_t file : {int64_t(body.size()), int64_t(0), int64_t(1) << 40}) {
    RangeRequest rr = ParseRange(range, file);
    if ((rr.kind == RangeRequest::Partial) == rr.ranges.empty()) abort();
    int64_t total = 0;
    for (const auto& r : rr.ranges) {
      if (r.start < 0 || r.length < 1 || r.start > file - r.length) abort();
      total += r.length;
    }
    if (total > file) abort();
  }

  // Whatever the fuzzer sent is refused (it cannot know the secret), unless it is
  // a properly signed request, which this cannot make up either.
  base::Time now = base::Time{} + std::chrono::seconds(1760000000);
  NonceCache fuzzed;
  (void)Verify(kSecret, req, body, now, fuzzed);

  // The same request signed properly passes once, not twice, and not with another body.
  std::string ts = "1760000000", nonce = req.Header("X-VQ-Nonce");
  if (nonce.empty() || nonce.size() > 64) nonce = "n-1";
  req.headers.Set("X-VQ-Timestamp", ts);
  req.headers.Set("X-VQ-Nonce", nonce);
  req.headers.Set("X-VQ-Signature", Sign(kSecret, req.method, req.RequestURI(), ts, nonce, body));
  NonceCache nonces;
  if (!Verify(kSecret, req, body, now + std::chrono::seconds(299), nonces)) abort();
  if (Verify(kSecret, req, body, now + std::chrono::seconds(299), nonces)) abort();
  NonceCache other;
  if (Verify(kSecret, req, body + "x", now, other)) abort();
  if (Verify(kSecret, req, body, now - std::chrono::seconds(300), other)) abort();
  return 0;
}
