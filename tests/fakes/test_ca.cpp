/*
 * Builds a self-signed CA in memory with OpenSSL, writes its certificate to a fresh temporary
 * folder, and signs server certificates on request. The CA and server certificates share the same
 * steps: generate a key, fill in a certificate with new_cert, set the issuer, add extensions,
 * sign, and export as PEM. Failures caught by check() surface as std::runtime_error. The CA's key
 * stays in the object, while its folder goes when the object is destroyed.
 */
#include "fakes/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tandrel::fakes {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void set_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "serial");
  // Clears the top bit, so 0xff becomes 0x7f and the serial fits in 16 bytes without an extra sign
  // byte in its encoding.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)), "serial");
  BN_free(bn);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so ext is freed afterwards; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  set_serial(cert);
  // Valid from an hour ago, which tolerates a peer clock slightly behind, until 604800 seconds
  // (seven days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "Loopback Test CA");
  // Issuer equals subject, which makes this a root. Signing comes after the extensions, because
  // the signature covers them.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "CA signature");
  ca_key_ = key;
  ca_cert_ = cert;
  ca_pem_ = cert_pem(cert);

  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-ca-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  check(mkdtemp(tmpl.data()) != nullptr, "temp folder");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

KeyPair TestCa::issue(const std::vector<std::string>& dns_names) const {
  auto* ca_cert = static_cast<X509*>(ca_cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(ca_key_);
  EVP_PKEY* key = new_key();
  std::string cn = dns_names.empty() ? "localhost" : dns_names.front();
  X509* cert = new_cert(key, cn);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  add_ext(cert, ca_cert, NID_subject_alt_name, san.c_str());
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "server signature");
  KeyPair out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestCa& TestCa::shared() {
  // Initialised once even when several threads call first, and destroyed at normal process exit.
  static TestCa ca;
  return ca;
}

}  // namespace tandrel::fakes
