// A TLS client handshake for the trust tests: OpenSSL as the WebSocket uses it.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/systrust.h"

namespace base::testhelp {

// "" when a client trusting the system's roots and extra completes a handshake with
// 127.0.0.1:port for host; otherwise why not (OpenSSL's reason, or the setup's error).
inline std::string TLSHandshake(int port, const std::string& host, std::string_view extra) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (auto st = TrustSystemRoots(ctx.get(), extra); !st) return st.error().What();
  BIO* bio = BIO_new_ssl_connect(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free_all)> guard(bio, BIO_free_all);
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  ERR_clear_error();
  if (BIO_do_handshake(bio) == 1) return "";
  unsigned long e = ERR_get_error();
  const char* why = e ? ERR_reason_error_string(e) : nullptr;
  return why ? why : "handshake failed";
}

}  // namespace base::testhelp
