// The system's trust on Windows: the chain a server sent is checked by the system's
// chain engine, as every Windows program's TLS is, so the roots an administrator or
// Windows Update installs (and the ones it distrusts) count here too. OpenSSL's own
// check runs first, on the certificates the installation added.
// wincrypt.h before OpenSSL's headers, which take back the names both define.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/systrust.h"

namespace base {

namespace {

std::string DER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// Whether the system trusts the server's certificate for server authentication,
// through the certificates it sent along. The name is checked by the caller.
bool SystemTrusts(X509* leaf, STACK_OF(X509) * sent) {
  HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!pool) return false;
  constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  PCCERT_CONTEXT leaf_ctx = nullptr;
  std::string der = DER(leaf);
  bool ok = !der.empty() &&
            CertAddEncodedCertificateToStore(pool, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &leaf_ctx);
  for (int i = 0; ok && sent && i < sk_X509_num(sent); ++i) {
    std::string d = DER(sk_X509_value(sent, i));
    if (d.empty()) continue;
    CertAddEncodedCertificateToStore(pool, kEncoding, reinterpret_cast<const BYTE*>(d.data()),
                                     static_cast<DWORD>(d.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (ok) {
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                      const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 3;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    ok = CertGetCertificateChain(nullptr, leaf_ctx, nullptr, pool, &para, 0, nullptr, &chain) && chain;
  }
  if (ok) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = nullptr;  // the name is OpenSSL's to check, with its rules
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0 &&
         chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
  }
  if (chain) CertFreeCertificateChain(chain);
  if (leaf_ctx) CertFreeCertificateContext(leaf_ctx);
  CertCloseStore(pool, 0);
  return ok;
}

// The name or address the connection asked for, checked as OpenSSL's own
// verification would have.
bool NameMatches(X509_STORE_CTX* sctx, X509* leaf) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
    return X509_check_host(leaf, host, 0, X509_VERIFY_PARAM_get_hostflags(param), nullptr) == 1;
  }
  // Without an address this reports a "null parameter" on the error queue; the
  // caller takes the queue back.
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    bool ok = X509_check_ip_asc(leaf, ip, 0) == 1;
    OPENSSL_free(ip);
    return ok;
  }
  return true;
}

int VerifyMarked(X509_STORE_CTX* sctx) {
  // The installation's own certificates (the only ones in OpenSSL's store).
  if (X509_verify_cert(sctx) == 1) return 1;
  int own = X509_STORE_CTX_get_error(sctx);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf || !SystemTrusts(leaf, X509_STORE_CTX_get0_untrusted(sctx))) {
    X509_STORE_CTX_set_error(sctx, own != X509_V_OK ? own : X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  if (!NameMatches(sctx, leaf)) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

int Verify(X509_STORE_CTX* sctx, void*) {
  // What the checks leave on the thread's error queue is not the handshake's: the
  // TLS layer reads its failure from there (and a success with errors left over
  // could be taken for a failure).
  ERR_set_mark();
  int ok = VerifyMarked(sctx);
  ERR_pop_to_mark();
  return ok;
}

}  // namespace

Status AddSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, Verify, nullptr);
  return Ok();
}

}  // namespace base
