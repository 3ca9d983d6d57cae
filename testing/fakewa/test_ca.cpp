/*
 * Builds a throwaway P-256 certificate chain in memory with OpenSSL and hands it back as PEM text.
 * MakeTestCA draws two keys, has NewCert make a self-signed root, then has it make a localhost
 * certificate signed with the root's key. The root must exist first, because the server
 * certificate takes its issuer name and key identifier from it. The root's private key is not
 * returned, so nothing more can be signed under that root once the call ends.
 */
#include "testing/fakewa/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velqor::testing::fakewa {

namespace {

// Taking the free function as a template argument keeps the deleter stateless, so each owning
// pointer below releases its object on every early return.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Del<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;

// Null when OpenSSL fails; MakeTestCA checks for that before it uses either key.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Signs the certificate with an ECDSA signature whose two numbers are both of full
// length (32 bytes). One signature in about 128 has a number that begins with a zero
// byte, and Wine's certificate checks (which the Windows build's TLS uses under Wine)
// refuse such a signature though it is valid; so the tests' certificates never carry
// one, and a Wine run never fails a handshake for it. ECDSA signing is randomised: a
// second signature is another draw.
bool SignFullLength(X509* cert, EVP_PKEY* key) {
  // 64 short draws in a row are practically impossible; the limit only keeps the loop finite.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) return false;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets this local copy.
    const unsigned char* der = ASN1_STRING_get0_data(sig);
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(sig));
    if (!ecdsa) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(ecdsa, &r, &s);
    // BN_num_bytes leaves out leading zero bytes: a number whose top byte is zero counts 31 and
    // causes another signing. r and s belong to ecdsa, so they are measured before it is freed.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(ecdsa);
    if (full) return true;
  }
  return false;
}

// The context names both certificates because "hash" is worked out from the subject's key and
// "keyid" is read from the issuer.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate its own issuer; issuer_key must then be the private half of
// key.
CertPtr NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits its 16 bytes in DER, with no extra sign byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), long{24} * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velqor tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject must be complete by now, since a self-signed certificate copies its own name as
  // issuer.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last: the signature covers every field and extension set above.
  if (!ok || !SignFullLength(cert.get(), issuer_key)) return nullptr;
  return cert;
}

// Copies by length, as the bytes belong to the BIO and carry no closing NUL.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// With no cipher given, the key is written without a passphrase.
std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

}  // namespace

base::Result<TestCA> MakeTestCA() {
  KeyPtr ca_key = NewKey(), server_key = NewKey();
  if (!ca_key || !server_key) return base::Fail("test ca: key generation failed");
  CertPtr ca = NewCert(ca_key.get(), "Velqor test CA", nullptr, ca_key.get(), true);
  if (!ca) return base::Fail("test ca: CA certificate failed");
  CertPtr server = NewCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!server) return base::Fail("test ca: server certificate failed");
  return TestCA{CertPEM(ca.get()), CertPEM(server.get()), KeyPEM(server_key.get())};
}

}  // namespace velqor::testing::fakewa
