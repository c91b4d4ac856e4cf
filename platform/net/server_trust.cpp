/*
 * Judges a server's certificate chain with OpenSSL and extracts public keys from certificates. The
 * policy and anchor setters shape the next call of evaluate, which verifies the first certificate
 * as the leaf and uses the rest only to build a path to an anchor. Each evaluation leaves behind a
 * failure code and the chain OpenSSL built, the latter guarded by a mutex. Certificates come in
 * and go out as DER bytes, and OpenSSL objects live only within a call, except for the system
 * bundle's anchors.
 */
#include "platform/net/server_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/format.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr readCertificate(const Data& der) {
  // d2i_X509 advances the pointer it is given, hence the local copy. Bytes it cannot parse give a
  // null pointer, which callers must test.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// inet_pton returns 1 only for a valid literal; 16 bytes hold an IPv6 address, the larger of the
// two kinds.
bool isIPAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The anchors of the system's bundle file, read once for the process and only when the folder of hashed
// certificates did not give a chain: parsing the whole bundle is slow enough on a busy machine to run a
// handshake past the request time-outs. Kept for the process's life.
const std::vector<X509*>& systemBundleAnchors() {
  // Initialisation of a local static runs once even when threads race to it. The list is never
  // deleted, so the pointers in it stay valid for every later store.
  static const std::vector<X509*>* const anchors = [] {
    auto* list = new std::vector<X509*>;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return list;
    if (X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file())) {
      // A null name with the default file type makes OpenSSL use its default bundle file.
      X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (STACK_OF(X509)* all = X509_STORE_get1_all_certs(store.get())) {
      // The stack's references become the list's.
      for (int i = 0; i < sk_X509_num(all); ++i) list->push_back(sk_X509_value(all, i));
      // Frees the container only; sk_X509_pop_free would also drop the references the list now
      // holds.
      sk_X509_free(all);
    }
    // OpenSSL's error queue belongs to the thread, so leftovers from a failed load could be taken
    // for the error of a later, unrelated call.
    ERR_clear_error();
    return list;
  }();
  return *anchors;
}

std::int64_t urlErrorForVerifyError(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return NSURLErrorServerCertificateHasBadDate;
    case X509_V_ERR_CERT_NOT_YET_VALID: return NSURLErrorServerCertificateNotYetValid;
    // Everything but the two date errors ends here, including a host name mismatch and the 0
    // passed when there is no readable leaf.
    default: return NSURLErrorServerCertificateUntrusted;
  }
}

}  // namespace

ServerTrust::ServerTrust(std::vector<Data> certificates, std::optional<std::string> host,
                         std::vector<Data> additionalAnchors)
    : certificates_(std::move(certificates)), host_(std::move(host)), additionalAnchors_(std::move(additionalAnchors)) {}

void ServerTrust::setSSLPolicy(std::optional<std::string> host) {
  sslPolicy_ = true;
  host_ = std::move(host);
}

// Any stored host stays but is not consulted, since evaluate checks purpose and name only under
// the SSL policy.
void ServerTrust::setBasicX509Policy() { sslPolicy_ = false; }

// From here on these replace both the system's anchors and the additional ones. An empty list
// still counts as set, and then no chain can verify.
void ServerTrust::setAnchorCertificates(const std::vector<Data>& anchors) { onlyAnchors_ = anchors; }

SecTrustResultType ServerTrust::evaluate(Error* error) const {
  auto fail = [&](SecTrustResultType result, int verifyError, std::string reason) {
    failureCode_ = urlErrorForVerifyError(verifyError);
    if (error) {
      *error = Error(NSOSStatusErrorDomain, verifyError, {{std::string(NSLocalizedDescriptionKey), Value(reason)}});
    }
    return result;
  };
  {
    std::lock_guard lock(chainMutex_);
    // Cleared first, so that an early failure does not leave the chain of a previous evaluation.
    evaluatedChain_.clear();
  }
  if (certificates_.empty()) return fail(SecTrustResultType::FatalTrustFailure, 0, "no certificate");
  X509Ptr leaf = readCertificate(certificates_.front());
  if (!leaf) return fail(SecTrustResultType::FatalTrustFailure, 0, "unreadable certificate");

  // These certificates help to build a chain but are not trusted by themselves. The deleter frees
  // the certificates along with the stack.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (std::size_t i = 1; i < certificates_.size(); ++i) {
    // An unreadable extra certificate is skipped, as the chain may verify without it. release()
    // hands ownership to the stack.
    if (auto cert = readCertificate(certificates_[i])) sk_X509_push(untrusted.get(), cert.release());
  }
  // One verification against a store of anchors; the system's bundle file is added only when asked.
  auto verify = [&](bool withBundle) -> std::pair<int, int> {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    auto addAnchors = [&](const std::vector<Data>& anchors) {
      for (const auto& der : anchors) {
        // The store takes its own reference, so `cert` may be freed at the end of this statement.
        if (auto cert = readCertificate(der)) X509_STORE_add_cert(store.get(), cert.get());
      }
    };
    if (onlyAnchors_) {
      addAnchors(*onlyAnchors_);
    } else {
      // The system's default places: its folder of hashed certificates (looked up by name when a chain
      // needs one) and, when that did not do, its bundle file (read once).
      if (withBundle) {
        for (X509* anchor : systemBundleAnchors()) X509_STORE_add_cert(store.get(), anchor);
      }
      if (X509_LOOKUP* folder = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
      }
      ERR_clear_error();
      addAnchors(additionalAnchors_);
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Lets a given anchor that is not self-signed, such as an intermediate, end the chain; by
    // default OpenSSL wants to reach a root.
    if (onlyAnchors_) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (sslPolicy_) {
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
      // With no host, or an empty one, the certificate must still suit a TLS server but its name
      // is not compared.
      if (host_ && !host_->empty()) {
        // Addresses and names are matched against different kinds of entry in the certificate, so
        // a literal address must go through the IP call.
        if (isIPAddress(*host_)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, host_->c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, host_->c_str(), host_->size());
        }
      }
    }
    ERR_clear_error();
    const int verified = X509_verify_cert(ctx.get());
    // The chain is recorded even when verification failed, and a second run overwrites that of the
    // first.
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get())) {
      std::vector<Data> built;
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        // A null pointer tells i2d_X509 to allocate the output itself, which is why it is released
        // with OPENSSL_free.
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(chain, i), &der);
        if (length <= 0) continue;
        built.emplace_back(der, der + length);
        OPENSSL_free(der);
      }
      std::lock_guard lock(chainMutex_);
      evaluatedChain_ = std::move(built);
    }
    return {verified, X509_STORE_CTX_get_error(ctx.get())};
  };
  auto [verified, verifyError] = verify(false);
  // Any failure, even an expired certificate, leads to a second run with the bundle, and that
  // run's result is the one reported. With fixed anchors a rerun would change nothing.
  if (verified != 1 && !onlyAnchors_) std::tie(verified, verifyError) = verify(true);
  if (verified == 1) {
    failureCode_ = 0;
    // Success is reported as Unspecified, never as Proceed; evaluateWithError accepts both.
    return SecTrustResultType::Unspecified;
  }
  ERR_clear_error();
  return fail(SecTrustResultType::RecoverableTrustFailure, verifyError, X509_verify_cert_error_string(verifyError));
}

std::vector<Data> ServerTrust::evaluatedChain() const {
  std::lock_guard lock(chainMutex_);
  return evaluatedChain_;
}

bool ServerTrust::evaluateWithError(Error* error) const {
  const auto result = evaluate(error);
  return result == SecTrustResultType::Proceed || result == SecTrustResultType::Unspecified;
}

std::optional<Data> ServerTrust::publicKeyForCertificate(const Data& certificate) {
  X509Ptr cert = readCertificate(certificate);
  if (!cert) return std::nullopt;
  // This pointer belongs to `cert` and must not be freed. The encoding made from it holds the
  // algorithm identifier as well as the key bits.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert.get());
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(key, &der);
  if (length <= 0) return std::nullopt;
  Data result(der, der + length);
  OPENSSL_free(der);
  return result;
}

std::optional<Data> ServerTrust::publicKey() const {
  if (certificates_.empty()) return std::nullopt;
  return publicKeyForCertificate(certificates_.front());
}

std::string ServerTrust::description() const {
  // The temporary string made by value_or lives until the end of this full expression, so its
  // c_str() is valid during the call.
  return format("<ServerTrust %p: %d certificates, host %s>", this, static_cast<int>(certificates_.size()),
                host_.value_or("(none)").c_str());
}

}  // namespace platform
