// An HTTP/1.1 client (libcurl) for the service's outgoing requests: TLS with the
// system's or a given certificate store, the system's proxy settings, time limits,
// cancellation through a context, and a cap on what is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct HTTPHeader {
  std::string name, value;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HTTPHeader> headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;  // of the last response when redirects were followed
  std::string body;
  std::string effective_url;  // where the last response came from
  // The first header of that name, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct HTTPOptions {
  // Limit of the whole exchange; zero means none beyond the context.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // Redirects followed (0: none; a 3xx answer is returned as it is).
  int max_redirects = 0;
  // Only these schemes may be followed on a redirect ("https", "http").
  std::vector<std::string> redirect_schemes = {"https"};
  // A larger body fails with ErrBodyTooLarge; zero means no limit.
  int64_t max_body = 0;
  // A PEM file of trusted certificate authorities; empty: the system's store.
  std::string ca_file;
  // PEM text of trusted certificate authorities, used instead of ca_file and the
  // system's store when not empty.
  std::string ca_pem;
  // A transfer slower than low_speed_limit bytes per second for low_speed_time fails
  // (a host that accepted the connection but stalls); zero for either means no limit.
  int64_t low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  // "" uses the system's proxy setting (base/sysproxy.h); "none" disables any proxy.
  std::string proxy;
  // Headers libcurl would add by itself that must not go out (for instance
  // "Content-Type", which it sets to a form type for every request with a body).
  std::vector<std::string> omit_headers;
  // Receives the body as it arrives instead of keeping it (false aborts).
  std::function<bool(const char* data, size_t n)> sink;
};

extern const Error ErrBodyTooLarge;  // "response body too large"

// Runs one exchange. A transport failure (refused, reset, time limit, TLS) is an
// error; every HTTP status, 4xx and 5xx included, is a successful answer.
Result<HTTPResponse> DoHTTP(const Context& ctx, const HTTPRequest& req, const HTTPOptions& opts = {});

// Percent-encodes a text for a URL query or form value.
std::string URLEscape(std::string_view s);

}  // namespace base
