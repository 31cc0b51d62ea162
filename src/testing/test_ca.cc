/*
 * Builds a throwaway certificate authority and server certificates with OpenSSL, and saves each as
 * PEM files. The constructor makes a self-signed CA from a fresh P-256 key and writes its
 * certificate and key. issue() reads both back from those files, because the object holds only
 * paths. It then makes a new key and a certificate named for the first name, adds alternative
 * names and server extensions, signs it with the CA key and writes the pair beside the CA files.
 * Any failed OpenSSL or file step throws std::runtime_error through check().
 */
#include "testing/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zelko::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Seconds in a day; every validity offset below is a multiple of it.
constexpr long kDay = 24 * 60 * 60;

// Turns a failed step into an exception whose message reads, for example, "test CA: fopen failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");  // quick to make, unlike RSA
  check(key != nullptr, "EVP_EC_gen");
  return KeyPtr(key, EVP_PKEY_free);
}

// The context names issuer and subject so that "hash" and "keyid:always" can compute key
// identifiers. X509_add_ext stores a copy of the extension, which is why the local one is freed.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key` named `cn`, valid between the two offsets
// from now (in seconds), issued by `issuer` (null: by itself).
CertPtr newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long from, long until) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // This clears the top bit of the most significant byte, which leaves 63 random bits in a
  // non-negative serial.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds relative to now; -kDay puts notBefore 86400 seconds in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject and it is its own signer.
  // Otherwise the authority key identifier is taken from the issuer's subject key identifier,
  // which every CA made here carries.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;  // the caller adds its extensions and signs
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  // The write result is kept so the file is closed either way; both the write and the close must
  // succeed.
  const bool ok = PEM_write_X509(f, cert) == 1;
  check(std::fclose(f) == 0 && ok, "PEM_write_X509");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  check(std::fclose(f) == 0 && ok, "PEM_write_PrivateKey");
}

CertPtr readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "fopen");
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  check(cert != nullptr, "PEM_read_X509");
  return cert;
}

KeyPtr readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "fopen");
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  check(key != nullptr, "PEM_read_PrivateKey");
  return key;
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& dir, const std::string& name)
    : dir_(dir),
      name_(name),
      ca_file_(dir + "/" + name + "-ca.pem"),
      ca_key_file_(dir + "/" + name + "-ca.key") {
  KeyPtr key = newKey();
  // The certificate is valid from a day ago to 30 days ahead. The CA extensions are added before
  // the single signature so that it covers them.
  CertPtr cert = newCert(key.get(), name + " test CA", nullptr, -kDay, 30 * kDay);
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  writeCert(ca_file_, cert.get());
  writeKey(ca_key_file_, key.get());
}

TlsFiles TestCa::issue(const std::string& label, const std::vector<std::string>& names,
                       bool expired) const {
  // The CA certificate and key are read from disk on every call.
  CertPtr ca = readCert(ca_file_);
  KeyPtr ca_key = readKey(ca_key_file_);
  KeyPtr key = newKey();
  const long from = expired ? -30 * kDay : -kDay;
  const long until = expired ? -kDay : 30 * kDay;
  // The common name is the first entry of names, or the label when names is empty.
  CertPtr cert = newCert(key.get(), names.empty() ? label : names.front(), ca.get(), from, until);
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (isIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) addExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign");
  // For example, dir "/tmp/x", name "srv" and label "good" give /tmp/x/srv-good.pem and .key.
  // Reusing a label overwrites those files.
  TlsFiles files{dir_ + "/" + name_ + "-" + label + ".pem",
                 dir_ + "/" + name_ + "-" + label + ".key"};
  writeCert(files.cert_file, cert.get());
  writeKey(files.key_file, key.get());
  return files;
}

}  // namespace zelko::testing
