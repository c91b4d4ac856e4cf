// The certificate chain a TLS server presented, with what it takes to evaluate or pin it.
#pragma once

#include <memory>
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
  // From now on only these certificates (DER) are anchors; data that is no certificate is skipped.
  void setAnchorCertificates(const std::vector<Data>& anchors);

  // Builds a chain from the certificates to an anchor and checks it with the policy:
  // Unspecified when trusted, RecoverableTrustFailure when not, FatalTrustFailure when the server's
  // certificate cannot be read. `error` (may be null) gets the reason of a failure.
  SecTrustResultType evaluate(Error* error = nullptr) const;
  // Whether evaluate() answers Proceed or Unspecified.
  bool evaluateWithError(Error* error = nullptr) const;
  // The URL error code that describes the last failure of evaluate() (-1201, -1202, -1204).
  std::int64_t failureCode() const { return failureCode_; }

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
};

}  // namespace platform
