/*
 * Builds the settings a URL session starts from and turns trusted certificates into DER. One
 * process-wide set of transport defaults, guarded by its own mutex, is copied into a configuration
 * as it is constructed. Changing the defaults therefore affects only configurations constructed
 * afterwards. The factory functions start from that constructor and then replace just what sets
 * their kind apart.
 */
#include "platform/net/url_session_configuration.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <mutex>

#include "platform/system/container.h"

namespace platform {
namespace {

constexpr std::string_view kSessionsBelowLibrary = "URLSessions";

struct TransportDefaults {
  std::mutex mutex;
  bool allowsInsecureHTTP = false;
  std::vector<Data> certificates;
};

TransportDefaults& transportDefaults() {
  static TransportDefaults defaults;
  return defaults;
}

// Every certificate of PEM text, or the data itself when it is DER already.
std::vector<Data> toDER(const Data& certificate) {
  // The BIO reads the certificate's bytes in place, so they must outlive it. A bundle of three PEM
  // blocks gives three entries. i2d_X509 allocates the buffer because der starts null, hence the
  // OPENSSL_free in each pass.
  std::vector<Data> result;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())),
                                                 BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    if (length > 0) result.emplace_back(der, der + length);
    OPENSSL_free(der);
    X509_free(x);
  }
  // No PEM block was read, so the input passes through unchanged and unchecked, even when it is
  // empty.
  if (result.empty()) result.push_back(certificate);
  return result;
}

}  // namespace

URLSessionConfiguration::URLSessionConfiguration()
    : cookieStorage_(platform::HTTPCookieStorage::sharedHTTPCookieStorage()) {
  auto& defaults = transportDefaults();
  std::lock_guard lock(defaults.mutex);
  allowsInsecureHTTP_ = defaults.allowsInsecureHTTP;
  additionalTrustedCertificates_ = defaults.certificates;
}

void URLSessionConfiguration::setDefaultTransportSecurity(bool allowsInsecureHTTP,
                                                          std::vector<Data> additionalTrustedCertificates) {
  // Converted before the lock is taken, so the mutex is held only for the assignments.
  std::vector<Data> der;
  for (const auto& certificate : additionalTrustedCertificates) {
    for (auto& d : toDER(certificate)) der.push_back(std::move(d));
  }
  auto& defaults = transportDefaults();
  std::lock_guard lock(defaults.mutex);
  defaults.allowsInsecureHTTP = allowsInsecureHTTP;
  defaults.certificates = std::move(der);
}

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() { return URLSessionConfiguration(); }

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  URLSessionConfiguration configuration;
  // Replaces the shared store the constructor picked; the transport defaults it copied stay.
  configuration.cookieStorage_ = std::make_shared<platform::HTTPCookieStorage>();
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
  URLSessionConfiguration configuration;
  configuration.identifier_ = std::move(identifier);
  return configuration;
}

void URLSessionConfiguration::setAdditionalTrustedCertificates(std::vector<Data> certificates) {
  // Clearing also drops the anchors copied from the process defaults.
  additionalTrustedCertificates_.clear();
  for (const auto& certificate : certificates) {
    for (auto& der : toDER(certificate)) additionalTrustedCertificates_.push_back(std::move(der));
  }
}

std::string URLSessionConfiguration::resolvedBackgroundDirectory() const {
  // Worked out on each call, so an unset directory follows a later change of the container's root.
  // The identifier is not appended here.
  if (!backgroundDirectory_.empty()) return backgroundDirectory_;
  // The container's own answer, so a root set for the process (as tests set one) holds the sessions too.
  return (std::filesystem::path(Container::libraryDirectory()) / kSessionsBelowLibrary).string();
}

}  // namespace platform
