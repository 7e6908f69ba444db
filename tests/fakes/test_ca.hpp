// A throw-away certificate authority for loopback TLS peers: a CA made at
// test time, server certificates for any host names (and 127.0.0.1), and the
// CA's PEM file for clients to trust instead of the system store.
#pragma once

#include <string>
#include <vector>

namespace tandrel::fakes {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();  // throws std::runtime_error when OpenSSL fails
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Path of the CA certificate (PEM), valid while this object lives.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate signed by this CA, valid for the names and 127.0.0.1.
  KeyPair issue(const std::vector<std::string>& dns_names) const;

  // One CA per test process, made on first use.
  static const TestCa& shared();

 private:
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
  std::string ca_pem_;
  std::string dir_;
  std::string ca_file_;
};

}  // namespace tandrel::fakes
