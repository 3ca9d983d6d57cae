/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle. DoHTTP translates the
 * request and options into handle settings, and curl_easy_perform then calls back into this code
 * for headers, body and progress. The callbacks share a Transfer on DoHTTP's stack, where they
 * fill the response and note why they stopped. Afterwards DoHTTP weighs those notes, the context
 * and curl's own code, in that order, to choose between an error and the response.
 */
#include "base/httpclient.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "base/sysproxy.h"

namespace base {

const Error ErrBodyTooLarge("response body too large");

namespace {

// Concurrent first callers wait here until the one initialisation is done, before any handle is
// created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointers are borrowed from DoHTTP's frame, so a Transfer is valid only while that call runs.
struct Transfer {
  const HTTPOptions* opts;
  HTTPResponse* res;
  const Context* ctx;
  int64_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  std::string failure;  // what a callback threw; the transfer stops there
};

// libcurl calls back through its C frames, which an exception must not
// unwind: it stops the transfer (abort is the code that makes curl stop) and
// DoHTTP reports it.
template <class F>
auto Barrier(void* user, decltype(std::declval<F>()()) abort, F&& f) -> decltype(f()) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return f();
  } catch (const std::exception& e) {
    t->failure = e.what();
  } catch (...) {
    t->failure = "unknown failure";
  }
  return abort;
}

// Returning anything but n makes curl end the transfer with CURLE_WRITE_ERROR; the flags record
// which case it was.
size_t OnBodyUnguarded(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->received += static_cast<int64_t>(n);
  // Tested before the chunk is kept: with max_body 10 and two chunks of 6, the second brings the
  // count to 12 and is dropped. Exactly 10 bytes pass. The limit also applies when a sink takes
  // the data.
  if (t->opts->max_body > 0 && t->received > t->opts->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->opts->sink) {
    if (!t->opts->sink(ptr, n)) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  t->res->body.append(ptr, n);
  return n;
}

size_t OnHeaderUnguarded(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::string line(buf, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->res->headers.clear();  // a new response (redirect or 100-continue)
    return n;
  }
  // The first colon splits, so "Date: 10:30" keeps "10:30" whole. The blank line that ends the
  // headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t a = value.find_first_not_of(" \t");
    value = a == std::string::npos ? "" : value.substr(a);
    t->res->headers.push_back({line.substr(0, colon), value});
  }
  return n;
}

// curl calls this repeatedly during the transfer; a non-zero return aborts it, which is how
// cancellation takes effect midway.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Barrier(user, 1, [&] { return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0; });
}
size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  return Barrier(user, size_t(0), [&] { return OnBodyUnguarded(ptr, size, nmemb, user); });
}
size_t OnHeader(char* buf, size_t size, size_t nitems, void* user) {
  return Barrier(user, size_t(0), [&] { return OnHeaderUnguarded(buf, size, nitems, user); });
}

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

Result<HTTPResponse> DoHTTP(const Context& ctx, const HTTPRequest& req, const HTTPOptions& opts) {
  GlobalInit();
  // A context that is already finished fails here, before a handle exists or a connection is
  // tried.
  if (auto e = ctx.Err()) return Fail(e);
  CURL* c = curl_easy_init();
  if (!c) return Fail(Error("http: cannot start a request"));
  HTTPResponse res;
  Transfer t{&opts, &res, &ctx};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time limits, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; without this line OnProgress would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (opts.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
    std::string schemes;
    // Builds a comma-separated list such as "https,http". curl copies string options, so the local
    // may go out of scope.
    for (const auto& s : opts.redirect_schemes) schemes += (schemes.empty() ? "" : ",") + s;
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
  }
  long total_ms = static_cast<long>(opts.timeout.count());
  bool limit_is_deadline = false;  // the context's deadline, not the option, sets the limit
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    // curl reads a limit of 0 as no limit, so a deadline that has just passed becomes 1 ms.
    if (left <= 0) left = 1;
    // The shorter limit wins: a 5000 ms timeout with 1200 ms left on the context gives 1200 and
    // sets limit_is_deadline.
    if (total_ms == 0 || left < total_ms) {
      total_ms = static_cast<long>(left);
      limit_is_deadline = true;
    }
  }
  if (total_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  if (!opts.ca_pem.empty()) {
    // CURL_BLOB_COPY makes curl keep its own copy, so the local blob need not outlive this block.
    curl_blob blob{const_cast<char*>(opts.ca_pem.data()), opts.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!opts.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  }
  if (opts.low_speed_limit > 0 && opts.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts.low_speed_limit));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.low_speed_time.count()));
  }
  // Without a proxy of its own, the system's: on Windows the machine's WinHTTP
  // setting, which a service sees (libcurl alone reads only the environment).
  const std::string proxy = opts.proxy.empty() ? SystemProxy(req.url) : opts.proxy;
  // "none" exempts every host from proxying, including proxies set in the environment. An empty
  // result leaves curl to its own defaults.
  if (proxy == "none")
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  else if (!proxy.empty())
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // A custom "HEAD" method name alone would leave curl waiting for a body that never comes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // curl does not copy this data, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Setting POSTFIELDS turns the request into a POST, so the method name is set back to GET
  // explicitly.
  if (req.method == "GET" && !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* hdrs = nullptr;
  bool has_expect = false;
  for (const auto& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    // In curl's header list "Name;" sends a header with an empty value, while "Name:" would remove
    // the header.
    if (h.value.empty()) line = h.name + ";";
    hdrs = curl_slist_append(hdrs, line.c_str());
    if (h.name == "Expect") has_expect = true;
  }
  // Stops curl from adding its own "Expect: 100-continue", which can delay a request with a body,
  // unless the caller set that header.
  if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  for (const auto& name : opts.omit_headers) hdrs = curl_slist_append(hdrs, (name + ":").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  // The URL string belongs to the handle, so it is copied before cleanup.
  if (eff) res.effective_url = eff;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  res.status = static_cast<int>(status);
  // The callbacks' own reasons come first, because rc would show only a general write error or
  // abort.
  if (!t.failure.empty()) return Fail(Error("http: the answer could not be taken: " + t.failure));
  if (t.too_large) return Fail(ErrBodyTooLarge);
  // A context that finished during the exchange turns even a completed response into its error.
  if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) {
    if (auto e = ctx.Err()) return Fail(e);
  }
  // curl's timer can fire just before the context reports its deadline; limit_is_deadline still
  // yields ErrDeadlineExceeded then.
  if (rc == CURLE_OPERATION_TIMEDOUT && (ctx.Err() || limit_is_deadline)) {
    return Fail(ctx.Err() ? ctx.Err() : ErrDeadlineExceeded);
  }
  // A sink that returned false counts as success: the caller gets the status and headers, and the
  // sink keeps what it took.
  if (rc != CURLE_OK && !(t.sink_stopped && rc == CURLE_WRITE_ERROR)) {
    return Fail(Error(std::string("http: ") + curl_easy_strerror(rc)));
  }
  return res;
}

// Works byte by byte, so "a b" becomes "a%20b" and a two-byte UTF-8 letter becomes two escapes.
std::string URLEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and within the range of the hex
  // table.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace base
