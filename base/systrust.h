// The trust of a TLS client (OpenSSL) in the servers it connects to: the system's own
// trusted roots, and besides them the certificates an installation names.
#pragma once

#include <string_view>

#include "base/error.h"

struct ssl_ctx_st;

namespace base {

// Makes ctx verify every server against the system's trusted roots and, as well,
// against the PEM certificates in extra (none when empty). Windows: the system checks
// the chain the server sent (the machine's and the service's ROOT stores, the
// intermediate CA store, the list of distrusted certificates, roots it fetches on
// demand). Elsewhere: OpenSSL's default CA locations (SSL_CERT_FILE / SSL_CERT_DIR
// point them elsewhere). Either way the name or address the connection set on its
// verification parameters (SSL_set1_host, X509_VERIFY_PARAM_set1_ip_asc) must be the
// certificate's. Fails when extra holds no certificate or an unreadable one.
Status TrustSystemRoots(ssl_ctx_st* ctx, std::string_view extra);

// The system's part alone (systrust_win.cpp, systrust_posix.cpp).
Status AddSystemTrust(ssl_ctx_st* ctx);

}  // namespace base
