/*
 * Decides whether to accept a server's TLS trust, by ordinary evaluation alone or by also matching
 * its chain against pinned certificates or their public keys. A policy is configured through its
 * setters first; evaluateServerTrust then reads that state and works on the trust object it is
 * given, setting the policy, then the anchors, before the evaluations that depend on them. Pinned
 * public keys are derived data: setPinnedCertificates rebuilds them, so factories, copying and
 * unarchiving all go through it.
 */
#include "net/httpclient/security_policy.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/foundation/format.h"
#include "platform/system/system_log.h"

namespace httpclient {
namespace {

constexpr const char* kCertificateExtension = ".cer";
constexpr const char* kLogFacility = "HCNetworking";

// Archive keys.
constexpr const char* kModeKey = "SSLPinningMode";
constexpr const char* kAllowInvalidKey = "allowInvalidCertificates";
constexpr const char* kValidatesDomainKey = "validatesDomainName";
constexpr const char* kPinnedCertificatesKey = "pinnedCertificates";

// Unspecified means the chain evaluated well with no explicit user setting, Proceed that the user
// chose to trust it; other results count as refusal. Each call evaluates again, so it reflects the
// policy and anchors set by then.
bool isValid(const platform::ServerTrust& trust) {
  const auto result = trust.evaluate();
  return result == platform::SecTrustResultType::Unspecified || result == platform::SecTrustResultType::Proceed;
}

}  // namespace

// Orders by length first, then by bytes, so {0xFF} sorts before {0x00, 0x00}. That is enough for
// set lookup but is not lexicographic order. The empty check keeps memcmp away from a possibly
// null pointer.
bool HCDataLess::operator()(const platform::Data& a, const platform::Data& b) const noexcept {
  if (a.size() != b.size()) return a.size() < b.size();
  return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

HCSecurityPolicy::HCSecurityPolicy() = default;

HCDataSet HCSecurityPolicy::certificatesInBundle(const platform::Bundle& bundle) {
  HCDataSet certificates;
  std::error_code ec;
  // Not recursive. A directory that can't be opened sets ec and yields an end iterator, giving an
  // empty set.
  for (const auto& entry : std::filesystem::directory_iterator(bundle.resourcePath(), ec)) {
    if (entry.path().extension() != kCertificateExtension || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    certificates.insert(platform::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return certificates;
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::defaultPolicy() {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->setSSLPinningMode(HCSSLPinningModeNone);
  return policy;
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::policyWithPinningMode(unsigned long mode) {
  return policyWithPinningMode(mode, certificatesInBundle(*platform::Bundle::mainBundle()));
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::policyWithPinningMode(unsigned long mode,
                                                                          HCDataSet pinnedCertificates) {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->setSSLPinningMode(mode);
  policy->setPinnedCertificates(std::move(pinnedCertificates));
  return policy;
}

void HCSecurityPolicy::setPinnedCertificates(HCDataSet certificates) {
  pinnedCertificates_ = std::move(certificates);
  if (pinnedCertificates_.empty()) {
    // No pins leaves the key set absent, which public-key mode refuses.
    pinnedPublicKeys_.reset();
    return;
  }
  HCDataSet keys;
  for (const auto& certificate : pinnedCertificates_) {
    // A certificate whose key can't be extracted stays pinned but adds no key; certificates
    // sharing a key add it once.
    if (auto key = platform::ServerTrust::publicKeyForCertificate(certificate)) keys.insert(std::move(*key));
  }
  pinnedPublicKeys_ = std::move(keys);
}

bool HCSecurityPolicy::evaluateServerTrust(platform::ServerTrust& serverTrust,
                                           const std::optional<std::string>& domain) const {
  // Accepting invalid certificates while checking a domain needs pins to compare with. For
  // example, with both flags on, a domain given and certificate mode but zero pins, the answer is
  // false before the trust object is touched.
  if (domain && allowInvalidCertificates_ && validatesDomainName_ &&
      (mode_ == HCSSLPinningModeNone || pinnedCertificates_.empty())) {
    platform::SystemLog::write(platform::LogLevel::Notice, kLogFacility, kSelfSignedNeedsPinningMessage);
    return false;
  }
  if (validatesDomainName_) {
    serverTrust.setSSLPolicy(domain);
  } else {
    serverTrust.setBasicX509Policy();
  }
  // With invalid certificates allowed, the short circuit accepts without evaluating at all.
  if (mode_ == HCSSLPinningModeNone) return allowInvalidCertificates_ || isValid(serverTrust);
  // The mode is a plain integer that may come from an archive, so unknown values are refused here.
  if (mode_ != HCSSLPinningModeCertificate && mode_ != HCSSLPinningModePublicKey) return false;
  // This evaluation must come before the pinned anchors are installed, since it judges the chain
  // without them.
  if (!allowInvalidCertificates_ && !isValid(serverTrust)) return false;

  const std::vector<platform::Data> pinned(pinnedCertificates_.begin(), pinnedCertificates_.end());
  if (mode_ == HCSSLPinningModeCertificate) {
    serverTrust.setAnchorCertificates(pinned);
    if (!isValid(serverTrust)) return false;
    const auto chain = serverTrust.evaluatedChain();
    // Any pinned certificate in the chain suffices; walking from the far end changes only how soon
    // it is found.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (pinnedCertificates_.count(*it)) return true;
    }
    return false;
  }

  // Public keys. Allowing invalid certificates must not let any chain through that merely carries a
  // pinned key: the chain must still lead to a pinned certificate.
  if (allowInvalidCertificates_) {
    serverTrust.setAnchorCertificates(pinned);
    if (!isValid(serverTrust)) return false;
  }
  if (!pinnedPublicKeys_) return false;
  int matches = 0;
  // One shared key is enough: a chain of three with one pinned key gives matches = 1 and passes.
  for (const auto& certificate : serverTrust.evaluatedChain()) {
    auto key = platform::ServerTrust::publicKeyForCertificate(certificate);
    if (key && pinnedPublicKeys_->count(*key)) ++matches;
  }
  return matches > 0;
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::copy() const {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->setSSLPinningMode(mode_);
  policy->setAllowInvalidCertificates(allowInvalidCertificates_);
  policy->setValidatesDomainName(validatesDomainName_);
  // Goes through the setter so that the copy derives its own key set.
  policy->setPinnedCertificates(pinnedCertificates_);
  return policy;
}

void HCSecurityPolicy::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt64(static_cast<std::int64_t>(mode_), kModeKey);
  coder.encodeBool(allowInvalidCertificates_, kAllowInvalidKey);
  coder.encodeBool(validatesDomainName_, kValidatesDomainKey);
  // Only certificates are archived; the keys are derived again on decoding.
  platform::Array certificates;
  for (const auto& certificate : pinnedCertificates_) certificates.emplace_back(certificate);
  coder.encodeObject(platform::Value(std::move(certificates)), kPinnedCertificatesKey);
}

std::shared_ptr<platform::SecureCoding> HCSecurityPolicy::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->setSSLPinningMode(static_cast<unsigned long>(coder.decodeInt64ForKey(kModeKey)));
  policy->setAllowInvalidCertificates(coder.decodeBoolForKey(kAllowInvalidKey));
  policy->setValidatesDomainName(coder.decodeBoolForKey(kValidatesDomainKey));
  const platform::Value list =
      coder.decodeObjectOfClasses({platform::kArchiveClassArray, platform::kArchiveClassData}, kPinnedCertificatesKey);
  HCDataSet certificates;
  for (const auto& element : list.asArray()) {
    // Elements that are not data are skipped rather than failing the decode.
    if (element.isData()) certificates.insert(element.asData());
  }
  policy->setPinnedCertificates(std::move(certificates));
  return policy;
}

std::string HCSecurityPolicy::description() const {
  return platform::format("<HCSecurityPolicy %p: mode %lu, %d pinned>", this, mode_,
                          static_cast<int>(pinnedCertificates_.size()));
}

}  // namespace httpclient
