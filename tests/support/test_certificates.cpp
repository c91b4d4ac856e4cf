/*
 * Builds X.509 certificates in memory with OpenSSL, for server names or for authorities that sign
 * further certificates. Each factory makes a new key and passes it to makeCertificate, which fills
 * in and signs the certificate with the issuer's key or, without an issuer, with its own. The pair
 * then goes into a TestCertificate, which owns both and can export the certificate as DER or PEM.
 * An authority signs with the pair it holds, so chains grow by issuing from an issued authority.
 * The serial counter is the only state shared between them.
 */
#include "tests/support/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr long kValidFromSeconds = -3600;
// Counted from now, not from the start of validity: with the start an hour back, the whole window
// spans 25 hours.
constexpr long kValidForSeconds = 24 * 3600;

// Shared by all authorities, so no serial repeats within the process; atomic because certificates
// may be made on several threads.
std::atomic<long> nextSerial{1};

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context gives the extension code both certificates; "hash", for one, is computed from the
  // subject's public key, which must be set by then.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("bad certificate extension " + value);
  // Adds a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    unsigned char buffer[16];
    const bool ip = inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
    if (!text.empty()) text += ",";
    text += (ip ? "IP:" : "DNS:") + name;
  }
  return text;
}

// A certificate for `key` named `commonName`, signed by (issuer, issuerKey) or by itself.
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      bool authority, const std::vector<std::string>& names) {
  X509* certificate = X509_new();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), nextSerial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), kValidFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValidForSeconds);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : certificate;
  // Copies the signer's subject, so when self-signed the name must already be filled in above.
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  if (authority) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, signer, NID_subject_alt_name, subjectAltNames(names));
  }
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set before.
  X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
  return certificate;
}

}  // namespace

// Takes over both pointers; the destructor frees them, so callers must not.
TestCertificate::TestCertificate(X509* certificate, EVP_PKEY* key) : certificate_(certificate), key_(key) {}

TestCertificate::~TestCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

platform::Data TestCertificate::der() const {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, hence the free after copying.
  const int length = i2d_X509(certificate_, &der);
  platform::Data data(der, der + length);
  OPENSSL_free(der);
  return data;
}

std::string TestCertificate::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  // The text belongs to the BIO and has no terminator, so it is copied by length before the BIO is
  // freed.
  std::string pem(text, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) {
  EVP_PKEY* key = newKey();
  authority_ = std::make_unique<TestCertificate>(makeCertificate(key, commonName, nullptr, nullptr, true, {}), key);
}

std::unique_ptr<TestCertificate> TestCertificateAuthority::issueServerCertificate(
    const std::vector<std::string>& names) const {
  EVP_PKEY* key = newKey();
  X509* certificate = makeCertificate(key, names.empty() ? "server" : names.front(), authority_->certificate(),
                                      authority_->key(), false, names);
  return std::make_unique<TestCertificate>(certificate, key);
}

std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::issueIntermediateAuthority(
    const std::string& commonName) const {
  EVP_PKEY* key = newKey();
  X509* certificate = makeCertificate(key, commonName, authority_->certificate(), authority_->key(), true, {});
  // Uses new because the constructor taking a ready pair is private, out of reach of make_unique.
  return std::unique_ptr<TestCertificateAuthority>(
      new TestCertificateAuthority(std::make_unique<TestCertificate>(certificate, key)));
}

std::unique_ptr<TestCertificate> TestCertificateAuthority::selfSignedServerCertificate(
    const std::vector<std::string>& names) {
  EVP_PKEY* key = newKey();
  X509* certificate = makeCertificate(key, names.empty() ? "server" : names.front(), nullptr, nullptr, false, names);
  return std::make_unique<TestCertificate>(certificate, key);
}

}  // namespace testsupport
