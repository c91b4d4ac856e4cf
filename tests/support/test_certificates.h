// Certificates made at run time for the loopback HTTPS servers: a test authority and what it signs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace testsupport {

// A certificate with its private key (EC P-256, SHA-256 signatures, valid from one hour ago for a day).
class TestCertificate {
 public:
  TestCertificate(X509* certificate, EVP_PKEY* key);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  platform::Data der() const;
  std::string pem() const;

 private:
  X509* certificate_;
  EVP_PKEY* key_;
};

// A certificate authority of its own (self-signed, CA:TRUE) that issues server certificates.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Loopback Test Authority");

  const TestCertificate& certificate() const { return *authority_; }
  // A server certificate for the names ("localhost", "127.0.0.1" by default), signed by this authority.
  std::unique_ptr<TestCertificate> issueServerCertificate(
      const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) const;
  // An authority of its own signed by this one (chains: server, intermediate, this authority).
  std::unique_ptr<TestCertificateAuthority> issueIntermediateAuthority(const std::string& commonName) const;
  // A server certificate that signs itself, trusted by nobody.
  static std::unique_ptr<TestCertificate> selfSignedServerCertificate(
      const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

 private:
  explicit TestCertificateAuthority(std::unique_ptr<TestCertificate> authority) : authority_(std::move(authority)) {}
  std::unique_ptr<TestCertificate> authority_;
};

}  // namespace testsupport
