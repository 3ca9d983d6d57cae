// Web addresses as the service's HTTP clients read them: parsing, relative references and the
// rule for which addresses may be fetched.
#pragma once

#include <string>
#include <string_view>

namespace base {

struct URLParts {
  std::string scheme;          // lower case
  std::string host;            // without the port; IPv6 without brackets
  std::string port;            // as written; empty when the address names none
  std::string target;          // the path ("/" when none) and "?" query, as a request line sends them
  std::string user, password;  // decoded; empty when the address has none
  std::string full;            // the normalised absolute address
};

// Parses an absolute address; false when it does not parse or has no host.
bool ParseURL(std::string_view text, URLParts& out);
// Resolves ref (absolute or relative) against base; false when either does not parse.
bool ResolveURL(std::string_view base, std::string_view ref, std::string& out);
// A literal IPv4 or IPv6 loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x);
// host names such as "localhost" do not count.
bool IsLoopbackIP(std::string_view host);
// "" when the address may be used: https, or http to a literal loopback address
// while allowInsecureLoopback is set; otherwise why not.
enum class URLVerdict { OK, Unparsable, NotHTTPS };
URLVerdict JudgeURL(std::string_view text, bool allowInsecureLoopback);

}  // namespace base
