// Whether the server trust of a TLS challenge is accepted: the chain checked against the trusted
// authorities, optionally the host name, and optionally pinned to certificates or to their public keys.
//
// Pinning walks the chain the evaluation built (leaf to anchor), never every certificate the server
// sent, so a copy of a pinned certificate appended to an attacker's chain matches nothing; with invalid
// certificates allowed, a pinning policy still requires the chain to verify with the pinned
// certificates as its only anchors. Nothing in the system builds a pinning policy or allows invalid
// certificates; every session manager uses `defaultPolicy()`.
//
// Threads: configure first, then evaluate from any thread (the trust being evaluated belongs to the
// caller). Nothing raises; every failure is a "no".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/value.h"
#include "platform/net/server_trust.h"
#include "platform/system/bundle.h"

namespace httpclient {

// Orders certificate data by length, then bytes (any strict order serves a set of certificates).
struct HCDataLess {
  bool operator()(const platform::Data& a, const platform::Data& b) const noexcept;
};
using HCDataSet = std::set<platform::Data, HCDataLess>;

enum HCSSLPinningMode : unsigned long {
  HCSSLPinningModeNone = 0,
  HCSSLPinningModePublicKey = 1,
  HCSSLPinningModeCertificate = 2,
};

class HCSecurityPolicy final : public platform::SecureCoding {
 public:
  static inline const char* const kClassName = "HCSecurityPolicy";
  // The console line of a policy that could only accept a self-signed certificate by its name.
  static inline const char* const kSelfSignedNeedsPinningMessage =
      "In order to validate a domain name for self signed certificates, you MUST use pinning.";

  // Validates the domain name; no pinning; invalid certificates refused.
  HCSecurityPolicy();

  // The contents of every ".cer" file at the top of the bundle.
  static HCDataSet certificatesInBundle(const platform::Bundle& bundle);
  static std::shared_ptr<HCSecurityPolicy> defaultPolicy();
  // With the certificates of the main bundle.
  static std::shared_ptr<HCSecurityPolicy> policyWithPinningMode(unsigned long mode);
  static std::shared_ptr<HCSecurityPolicy> policyWithPinningMode(unsigned long mode,
                                                                 HCDataSet pinnedCertificates);

  unsigned long SSLPinningMode() const { return mode_; }
  void setSSLPinningMode(unsigned long mode) { mode_ = mode; }
  const HCDataSet& pinnedCertificates() const { return pinnedCertificates_; }
  // Derives the public keys again (certificates without one are skipped).
  void setPinnedCertificates(HCDataSet certificates);
  // The public keys (subject public key info, DER) of the pinned certificates; nothing without any.
  const std::optional<HCDataSet>& pinnedPublicKeys() const { return pinnedPublicKeys_; }
  bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
  void setAllowInvalidCertificates(bool allow) { allowInvalidCertificates_ = allow; }
  bool validatesDomainName() const { return validatesDomainName_; }
  void setValidatesDomainName(bool validates) { validatesDomainName_ = validates; }

  // Whether to accept the trust for the domain (nothing: no host name check). Sets the trust's policy
  // (and, when pinning certificates, its anchors).
  [[nodiscard]] bool evaluateServerTrust(platform::ServerTrust& serverTrust,
                                         const std::optional<std::string>& domain) const;

  std::shared_ptr<HCSecurityPolicy> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;

 private:
  unsigned long mode_ = HCSSLPinningModeNone;
  HCDataSet pinnedCertificates_;
  std::optional<HCDataSet> pinnedPublicKeys_;
  bool allowInvalidCertificates_ = false;
  bool validatesDomainName_ = true;
};

}  // namespace httpclient
