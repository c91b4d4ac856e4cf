/*
 * Checks how HCSecurityPolicy decides whether to accept a server's certificates, using chains
 * issued at run time. One shared set of chains feeds a table whose rows vary the policy, the
 * served chain, the extra anchors and the domain, each evaluated once through a platform
 * ServerTrust. The other tests cover the logged refusal of self-signed certificates, and how pins,
 * their keys and the flags hold up through replacement, bundle loading, archiving and copying. Log
 * capture and the main bundle path are changed by static calls, so the tests set them again once
 * they are done with them.
 */
#include "net/httpclient/security_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "net/httpclient/coding.h"
#include "platform/system/system_log.h"
#include "tests/support/test_certificates.h"

namespace httpclient {
namespace {

using platform::Data;
using testsupport::TestCertificateAuthority;

// Chains made for the test: root -> intermediate -> leaf for "localhost", and strangers.
struct Chains {
  // Declaration order matters: C++ initialises members from top to bottom, and each issued
  // certificate comes from an authority declared above it.
  TestCertificateAuthority root{"Policy Root"};
  std::unique_ptr<TestCertificateAuthority> intermediate = root.issueIntermediateAuthority("Policy Intermediate");
  std::unique_ptr<testsupport::TestCertificate> leaf = intermediate->issueServerCertificate({"localhost"});
  TestCertificateAuthority unrelated{"Unrelated Root"};
  std::unique_ptr<testsupport::TestCertificate> attackerLeaf = unrelated.issueServerCertificate({"localhost"});
};

const Chains& chains() {
  static const Chains c;
  return c;
}

// The defaults are the strict settings, so a row spells out the flags only to loosen one. The mode
// is a plain number, which lets the table pass 7 as well as 0, 1 and 2.
std::shared_ptr<HCSecurityPolicy> pinning(unsigned long mode, HCDataSet pins, bool allowInvalid = false,
                                          bool validatesDomain = true) {
  auto policy = HCSecurityPolicy::policyWithPinningMode(mode, std::move(pins));
  policy->setAllowInvalidCertificates(allowInvalid);
  policy->setValidatesDomainName(validatesDomain);
  return policy;
}

TEST(SecurityPolicyTest, TrustTable) {
  const auto& c = chains();
  // Leaf first, then the intermediate, without the root. The root must therefore come from the
  // anchors or, where invalid chains are allowed, from the pins.
  const std::vector<Data> served = {c.leaf->der(), c.intermediate->certificate().der()};
  const std::vector<Data> rootAnchor = {c.root.certificate().der()};
  const Data garbage = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
  struct Case {
    const char* name;
    std::shared_ptr<HCSecurityPolicy> policy;
    std::vector<Data> certificates;
    std::vector<Data> anchors;  // trusted besides the system's
    std::optional<std::string> domain;
    bool expected;
  };
  // Neighbouring rows differ in little, which shows what decides. A pinned root with rootAnchor
  // passes; the same policy and chain without anchors fails, since a pin does not replace trust;
  // with invalid certificates allowed it passes again, because the chain leads to the pinned root.
  // A pinned certificate that is merely present in the served list does not count: it has to lie
  // on the path from the leaf.
  const Case cases[] = {
      {"default, valid host", HCSecurityPolicy::defaultPolicy(), served, rootAnchor, "localhost", true},
      {"default, wrong host", HCSecurityPolicy::defaultPolicy(), served, rootAnchor, "books.example", false},
      {"default, unknown authority", HCSecurityPolicy::defaultPolicy(), served, {}, "localhost", false},
      {"no domain check, wrong host", pinning(0, {}, false, false), served, rootAnchor, "books.example", true},
      {"certificate pin: root", pinning(2, {c.root.certificate().der()}), served, rootAnchor, "localhost", true},
      {"certificate pin: intermediate", pinning(2, {c.intermediate->certificate().der()}), served, rootAnchor,
       "localhost", true},
      {"certificate pin: unrelated", pinning(2, {c.unrelated.certificate().der()}), served, rootAnchor, "localhost",
       false},
      {"certificate pin: root, wrong host", pinning(2, {c.root.certificate().der()}), served, rootAnchor,
       "books.example", false},
      {"key pin: intermediate only", pinning(1, {c.intermediate->certificate().der()}), served, rootAnchor,
       "localhost", true},
      {"key pin: leaf", pinning(1, {c.leaf->der()}), served, rootAnchor, "localhost", true},
      {"key pin: unrelated", pinning(1, {c.unrelated.certificate().der()}), served, rootAnchor, "localhost", false},
      {"key pin: garbage only", pinning(1, {garbage}), served, rootAnchor, "localhost", false},
      {"key pin: garbage ignored beside root", pinning(1, {garbage, c.root.certificate().der()}), served, rootAnchor,
       "localhost", true},
      {"certificate pin: garbage ignored beside root", pinning(2, {garbage, c.root.certificate().der()}), served,
       rootAnchor, "localhost", true},
      {"pinning needs a valid chain", pinning(2, {c.root.certificate().der()}), served, {}, "localhost", false},
      {"invalid allowed, pinned root, untrusted by the system", pinning(2, {c.root.certificate().der()}, true), served,
       {}, "localhost", true},
      {"invalid allowed, key pin, chain to the pinned root", pinning(1, {c.root.certificate().der()}, true), served, {},
       "localhost", true},
      // An attacker's own leaf with copies of the pinned certificates appended.
      {"attacker + copied root, certificate pin", pinning(2, {c.root.certificate().der()}, true),
       {c.attackerLeaf->der(), c.root.certificate().der(), c.intermediate->certificate().der()}, {}, "localhost",
       false},
      {"attacker + copied root, key pin", pinning(1, {c.root.certificate().der()}, true),
       {c.attackerLeaf->der(), c.root.certificate().der(), c.intermediate->certificate().der()}, {}, "localhost",
       false},
      {"attacker + copied intermediate, key pin, trusted attacker root",
       pinning(1, {c.intermediate->certificate().der()}),
       {c.attackerLeaf->der(), c.intermediate->certificate().der()}, {c.unrelated.certificate().der()}, "localhost",
       false},
      {"invalid allowed, no domain check, mode 0", pinning(0, {}, true, false), {garbage}, {}, "localhost", true},
      {"unknown mode", pinning(7, {c.root.certificate().der()}), served, rootAnchor, "localhost", false},
  };
  for (const auto& k : cases) {
    // The trust is built for "localhost" in every row, so the wrong-host results come from the
    // domain passed to evaluateServerTrust.
    platform::ServerTrust trust(k.certificates, "localhost", k.anchors);
    EXPECT_EQ(k.policy->evaluateServerTrust(trust, k.domain), k.expected) << k.name;
  }
}

TEST(SecurityPolicyTest, SelfSignedByNameIsRefusedWithItsConsoleLine) {
  platform::SystemLog::startCapture();
  platform::SystemLog::setWritesToStandardError(false);
  auto policy = HCSecurityPolicy::defaultPolicy();
  // Opens the case under test: invalid certificates are allowed, a domain is to be validated, and
  // no pin backs it.
  policy->setAllowInvalidCertificates(true);
  auto selfSigned = TestCertificateAuthority::selfSignedServerCertificate({"localhost"});
  platform::ServerTrust trust({selfSigned->der()}, "localhost");
  EXPECT_FALSE(policy->evaluateServerTrust(trust, "localhost"));
  // Pinning mode without pins is refused the same way.
  EXPECT_FALSE(pinning(2, {}, true)->evaluateServerTrust(trust, "localhost"));
  // Without a domain there is no refusal: invalid certificates are allowed.
  EXPECT_TRUE(policy->evaluateServerTrust(trust, std::nullopt));
  const auto lines = platform::SystemLog::capturedLines();
  // Output is restored before the assertions, since a failing ASSERT returns from the test at once
  // and would leave the capture running.
  platform::SystemLog::setWritesToStandardError(true);
  platform::SystemLog::stopCapture();
  // Three evaluations, two lines: each refusal logs one, and the accepted call without a domain
  // logs none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "In order to validate a domain name for self signed certificates, you MUST use pinning.");
}

TEST(SecurityPolicyTest, PinnedKeysCertificatesFromTheBundleCodingAndCopy) {
  const auto& c = chains();
  auto policy = HCSecurityPolicy::policyWithPinningMode(1, {c.root.certificate().der(), Data{'x'}});
  ASSERT_TRUE(policy->pinnedPublicKeys());
  EXPECT_EQ(policy->pinnedPublicKeys()->size(), 1u);  // the garbage has no key
  // Setting the pins also recomputes the keys, and an empty set leaves no key set at all, not one
  // of size zero.
  policy->setPinnedCertificates({});
  EXPECT_FALSE(policy->pinnedPublicKeys());
  EXPECT_EQ(HCSecurityPolicy::defaultPolicy()->SSLPinningMode(), HCSSLPinningModeNone);
  EXPECT_TRUE(HCSecurityPolicy::defaultPolicy()->validatesDomainName());
  EXPECT_FALSE(HCSecurityPolicy::defaultPolicy()->allowInvalidCertificates());

  const auto dir = std::filesystem::temp_directory_path() / ("hc_policy_bundle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "nested");
  auto write = [](const std::filesystem::path& p, const Data& d) {
    // Binary mode keeps the DER bytes unaltered, and the temporary stream closes at the end of the
    // statement, so the file is complete when the bundle is read.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  };
  write(dir / "root.cer", c.root.certificate().der());
  write(dir / "intermediate.cer", c.intermediate->certificate().der());
  // This file and the nested one must not turn up below: only the .cer files directly in the
  // folder are expected.
  write(dir / "notes.txt", Data{'x'});
  write(dir / "nested" / "deep.cer", c.leaf->der());
  auto bundle = platform::Bundle::bundleWithPath(dir.string());
  EXPECT_EQ(HCSecurityPolicy::certificatesInBundle(*bundle),
            (HCDataSet{c.root.certificate().der(), c.intermediate->certificate().der()}));
  // Without explicit pins the policy takes those of the main bundle, here root.cer and
  // intermediate.cer. They are read at creation, so the path can be cleared and the folder removed
  // afterwards.
  platform::Bundle::setMainBundlePath(dir.string());
  auto fromMain = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate);
  platform::Bundle::setMainBundlePath("");
  EXPECT_EQ(fromMain->pinnedCertificates().size(), 2u);
  std::filesystem::remove_all(dir);

  HCRegisterArchiveClasses();
  // Both flags get the opposite of the defaults checked above, so a decoder that dropped them
  // would be noticed.
  fromMain->setAllowInvalidCertificates(true);
  fromMain->setValidatesDomainName(false);
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(fromMain));
  ASSERT_TRUE(archive);
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClasses({HCSecurityPolicy::kClassName}, *archive)
                     .objectAs<HCSecurityPolicy>();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->SSLPinningMode(), HCSSLPinningModeCertificate);
  EXPECT_TRUE(decoded->allowInvalidCertificates());
  EXPECT_FALSE(decoded->validatesDomainName());
  EXPECT_EQ(decoded->pinnedCertificates(), fromMain->pinnedCertificates());
  EXPECT_EQ(decoded->pinnedPublicKeys(), fromMain->pinnedPublicKeys());

  auto copy = fromMain->copy();
  EXPECT_EQ(copy->pinnedPublicKeys(), fromMain->pinnedPublicKeys());
  // Emptying the copy must leave the two pins of the source in place, so the two policies cannot
  // share one set.
  copy->setPinnedCertificates({});
  EXPECT_EQ(fromMain->pinnedCertificates().size(), 2u);
}

}  // namespace
}  // namespace httpclient
