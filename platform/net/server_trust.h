// The certificate chain a TLS server presented, with what it takes to evaluate or pin it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// Outcomes of a trust evaluation, numbered as the platform numbers them.
enum class SecTrustResultType {
  Invalid = 0,
  Proceed = 1,
  Deny = 3,
  Unspecified = 4,  // trusted, without an explicit user setting
  RecoverableTrustFailure = 5,
  FatalTrustFailure = 6,
  OtherError = 7,
};

// A chain (DER certificates, the server's own first) and the policy it is checked with. By default the
// anchors are the system's certificate authorities plus the ones the session configuration adds, and
// the policy is "SSL server for the host".
class ServerTrust final : public Object {
 public:
  ServerTrust(std::vector<Data> certificates, std::optional<std::string> host,
              std::vector<Data> additionalAnchors = {});

  const std::vector<Data>& certificates() const { return certificates_; }
  const std::optional<std::string>& host() const { return host_; }

  // Policy "SSL server": the chain must be valid for TLS servers and, with a host, name it.
  void setSSLPolicy(std::optional<std::string> host);
  // Policy "basic X.509": only the chain's signatures, dates and anchors count.
  void setBasicX509Policy();
  // From now on only these certificates (DER) are anchors; data that is no certificate is skipped. Any
  // of them ends a chain, a certificate that is not self-signed included.
  void setAnchorCertificates(const std::vector<Data>& anchors);

  // Builds a chain from the certificates to an anchor and checks it with the policy:
  // Unspecified when trusted, RecoverableTrustFailure when not, FatalTrustFailure when the server's
  // certificate cannot be read. `error` (may be null) gets the reason of a failure.
  SecTrustResultType evaluate(Error* error = nullptr) const;
  // Whether evaluate() answers Proceed or Unspecified.
  bool evaluateWithError(Error* error = nullptr) const;
  // The URL error code that describes the last failure of evaluate() (-1201, -1202, -1204).
  std::int64_t failureCode() const { return failureCode_; }
  // The chain (DER, the server's certificate first, the anchor last) the last evaluate() built; empty
  // before any evaluation or when the server's certificate could not be read. After a failure it holds
  // as much of the chain as was built. Unlike certificates(), it never holds certificates the server
  // sent that take no part in the chain.
  std::vector<Data> evaluatedChain() const;

  // The subject public key info (DER) of the server's certificate.
  std::optional<Data> publicKey() const;
  static std::optional<Data> publicKeyForCertificate(const Data& certificate);

  std::string description() const override;

 private:
  std::vector<Data> certificates_;
  std::optional<std::string> host_;
  std::vector<Data> additionalAnchors_;
  std::optional<std::vector<Data>> onlyAnchors_;
  bool sslPolicy_ = true;
  mutable std::int64_t failureCode_ = 0;
  mutable std::mutex chainMutex_;
  mutable std::vector<Data> evaluatedChain_;  // guarded by chainMutex_
};

}  // namespace platform
