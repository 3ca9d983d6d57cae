// The proxy the system's settings give for a connection, for the clients that run
// inside a service: a service has no user's environment, so on Windows the machine's
// WinHTTP setting (what `netsh winhttp set proxy` writes) is what it can see.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The system's proxy for a connection to url ("https://host[:port]/...", "wss://..."
// or "http://..."): the proxy as an address ("http://host:port"), or "" for a direct
// connection. Windows: WinHTTP's machine setting and its bypass list. Elsewhere: the
// environment as libcurl reads it (https_proxy or HTTPS_PROXY for https and wss,
// http_proxy for http, then all_proxy or ALL_PROXY; no_proxy or NO_PROXY).
std::string SystemProxy(std::string_view url);

// The parts of the choice, the same on every system.

// From a WinHTTP proxy list ("host:port", "http=host:port;https=host:port", entries
// separated by ';' or white space), the entry for scheme ("http" or "https"): an entry
// named for the scheme first, else one that names none. Returned as an address
// ("http://host:port"); "" when the list has none for it.
std::string PickWinHTTPProxy(std::string_view list, std::string_view scheme);
// Whether a WinHTTP bypass list ("<local>;*.example.com;10.*") names host: "<local>"
// stands for names without a dot, '*' for any run of characters; case is ignored.
bool WinHTTPBypasses(std::string_view list, std::string_view host);
// Whether a no_proxy list ("localhost,.example.com,10.0.0.1", or "*") names host: the
// name itself or a name below it, case ignored; addresses only as written.
bool NoProxyBypasses(std::string_view list, std::string_view host);

// The scheme and host of url as the choice needs them (scheme lower case, "wss" as
// "https", IPv6 host without brackets); false when url names no host.
bool ProxyTarget(std::string_view url, std::string& scheme, std::string& host);

}  // namespace base
