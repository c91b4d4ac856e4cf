// The component container, the host registry and the heartbeat codes.

#include "platform/dispatch/clock.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/services/core/app/core_fixture.h"

namespace services::testing {
namespace {

// The label records which creation block made an instance, so a test can tell competing
// registrations apart.
struct Thing : platform::Object {
  explicit Thing(std::string label) : label(std::move(label)) {}
  std::string description() const override { return label; }
  std::string label;
};
// Shares nothing with Thing but the base class, so it fails to conform to a protocol built from
// Thing.
struct Other : platform::Object {
  std::string description() const override { return "other"; }
};

// Makes a component whose block counts its runs through the borrowed pointer and copies the given
// flag into the container's cache flag. The counter therefore shows whether a look-up was served
// from the cache.
DZComponent make(const std::string& protocol, const std::string& label, bool cacheable, int* calls) {
  return DZComponent::componentWithProtocol(DZProtocol::of<Thing>(protocol),
                                            [label, cacheable, calls](DZComponentContainer&, bool& c) -> DZInstance {
                                              ++*calls;
                                              c = cacheable;
                                              return std::make_shared<Thing>(label);
                                            });
}

// Uses a registrant list of its own, so the process-wide one plays no part. A and B both offer P,
// and A is registered a second time with no components.
TEST_F(CoreTest, FirstRegistrationWinsAndCachingFollowsTheFlag) {
  int first = 0;
  int second = 0;
  int fresh = 0;
  std::vector<DZLibrary> registrants;
  DZComponentContainer::registerAsComponentRegistrant({"A", [&] { return std::vector{make("P", "from A", true, &first)}; }},
                                                      registrants);
  DZComponentContainer::registerAsComponentRegistrant(
      {"B", [&] { return std::vector{make("P", "from B", true, &second), make("Fresh", "fresh", false, &fresh)}; }},
      registrants);
  DZComponentContainer::registerAsComponentRegistrant({"A", [] { return std::vector<DZComponent>{}; }}, registrants);
  // The second A is dropped by its name. Had it replaced the first, P would come from B below.
  EXPECT_EQ(registrants.size(), 2u);
  utilities_test::LoggerCapture capture;
  // Building the container is what collects the components, so the clash over P is logged here and
  // the capture has to start before it.
  DZComponentContainer container({}, false, registrants);
  auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].ends_with("[Didezidi/Core][I-COR000029] Attempted to register protocol P, but it already has an "
                                 "implementation."));
  auto thing = container.instanceAs<Thing>(DZProtocol::of<Thing>("P"));
  EXPECT_EQ(thing->label, "from A");
  // The look-up by name returns the very object that the typed look-up made, which is why the
  // counter stays at 1.
  EXPECT_EQ(container.instanceForProtocolNamed("P"), thing);
  EXPECT_EQ(first, 1);
  // B's block for P never runs: the losing registration is discarded, not kept as a fallback.
  EXPECT_EQ(second, 0);
  container.instanceForProtocolNamed("Fresh");
  container.instanceForProtocolNamed("Fresh");
  EXPECT_EQ(fresh, 2) << "not cacheable: made on every look-up";
  EXPECT_EQ(container.instanceForProtocolNamed("Missing"), nullptr);
}

TEST_F(CoreTest, CreationBlockMayLookUpASiblingAndNonConformingInstancesAreLogged) {
  std::vector<DZLibrary> registrants;
  DZComponentContainer::registerAsComponentRegistrant(
      {"Lib", [] {
         return std::vector{
             DZComponent::componentWithProtocol(DZProtocol::of<Thing>("Base"),
                                                [](DZComponentContainer&, bool& c) -> DZInstance {
                                                  c = true;
                                                  return std::make_shared<Thing>("base");
                                                }),
             DZComponent::componentWithProtocol(DZProtocol::of<Thing>("Dependent"),
                                                [](DZComponentContainer& container, bool& c) -> DZInstance {
                                                  c = true;
                                                  // This look-up runs while Dependent is itself being
                                                  // made, so the container must allow creation to
                                                  // nest.
                                                  auto base = container.instanceAs<Thing>(DZProtocol::of<Thing>("Base"));
                                                  return std::make_shared<Thing>("uses " + base->label);
                                                }),
             DZComponent::componentWithProtocol(DZProtocol::of<Thing>("Wrong"),
                                                [](DZComponentContainer&, bool&) -> DZInstance {
                                                  return std::make_shared<Other>();
                                                })};
       }},
      registrants);
  DZComponentContainer container({}, true, registrants);
  EXPECT_EQ(container.instanceAs<Thing>(DZProtocol::of<Thing>("Dependent"))->label, "uses base");
  utilities_test::LoggerCapture capture;
  // The mismatch is logged, but the instance is still handed out to the caller.
  EXPECT_TRUE(container.instanceForProtocolNamed("Wrong"));
  EXPECT_TRUE(capture.texts().at(0).ends_with("[I-COR000030] An instance conforming to Wrong was requested, but the "
                                              "instance provided does not conform to the protocol"));
}

// The host is identified by its address alone; the value of the integer plays no part. Refusal
// applies to a key that is still being created, not to nested calls in general.
TEST_F(CoreTest, HostRegistryRefusesReentryForTheSameKey) {
  int host = 0;
  int made = 0;
  auto object = DIRAziAssociationRegistration::registeredObjectWithHost(&host, "k", [&]() -> DZInstance {
    ++made;
    // Another key from inside works.
    auto inner = DIRAziAssociationRegistration::registeredObjectWithHost(&host, "other",
                                                                         [] { return std::make_shared<Thing>("o"); });
    EXPECT_EQ(std::static_pointer_cast<Thing>(inner)->label, "o");
    return std::make_shared<Thing>("k");
  });
  // This block would give null, so getting the first object back proves that the stored one is
  // used and the block is not.
  EXPECT_EQ(DIRAziAssociationRegistration::registeredObjectWithHost(&host, "k", [] { return nullptr; }), object);
  EXPECT_EQ(made, 1);

  std::string name;
  std::string reason = reasonOf(
      [&] {
        // The inner call asks for the key the outer call is still creating. Allowing it would mean
        // making the object while it is being made, so it raises.
        DIRAziAssociationRegistration::registeredObjectWithHost(&host, "again", [&]() -> DZInstance {
          return DIRAziAssociationRegistration::registeredObjectWithHost(&host, "again", [] { return nullptr; });
        });
      },
      &name);
  EXPECT_EQ(name, "Reentering registeredObjectWithHost:key:creationBlock: not allowed");
  // The reason contains the host's address, which changes from run to run, so just its start and
  // end are compared.
  EXPECT_TRUE(reason.starts_with("host: 0x")) << reason;
  EXPECT_TRUE(reason.ends_with(" key: again")) << reason;
  // Not left in progress after the failure.
  EXPECT_TRUE(DIRAziAssociationRegistration::registeredObjectWithHost(&host, "again",
                                                                      [] { return std::make_shared<Thing>("ok"); }));
  // Entries are keyed by the address of a local variable, which a later object may reuse, so they
  // are removed before it goes away.
  DIRAziAssociationRegistration::removeHost(&host);
}

// The code adds 1 when the tag is due and 2 when the global heartbeat is due, each once a day. The
// first call finds both due and gives 3, and an immediate repeat gives 0. After an hour a new tag
// gives 1, since the global one has already been sent.
TEST_F(CoreTest, HeartbeatCodesFollowTheClock) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  EXPECT_EQ(ZEDUdozidezaRiri::heartbeatCodeForTag("fire-installations"), 3);
  EXPECT_EQ(ZEDUdozidezaRiri::heartbeatCodeForTag("fire-installations"), 0);
  clock->advance(3600);
  EXPECT_EQ(ZEDUdozidezaRiri::heartbeatCodeForTag("other-tag"), 1);
  clock->advance(86400 - 3600);
  // A day after the first: "GLOBAL" is due again, the other tag (an hour younger) is not.
  EXPECT_EQ(ZEDUdozidezaRiri::heartbeatCodeForTag("other-tag"), 2);
  // The call before has just used up the global heartbeat, so only this tag's own day has passed:
  // 1, not 3.
  EXPECT_EQ(ZEDUdozidezaRiri::heartbeatCodeForTag("fire-installations"), 1);
  // Takes the manual clock out again so that later tests do not run on its frozen time.
  platform::Clock::setCurrent(nullptr);
}

TEST_F(CoreTest, OptionsObjects) {
  makeBundle("");
  auto fresh = ZEDIvevize::initWithContentsOfFile(std::nullopt);
  EXPECT_FALSE(fresh);
  auto path = ZEDIvevize::plistFilePathWithName("RuvuviVirovod-Info");
  ASSERT_TRUE(path);
  // Reads the same file as the default options, but by path. The result is therefore not marked as
  // coming from the default list, and it stays editable because no app has taken it.
  auto fromFile = ZEDIvevize::initWithContentsOfFile(*path);
  ASSERT_TRUE(fromFile);
  EXPECT_FALSE(fromFile->usingOptionsFromDefaultPlist());
  fromFile->setAPIKey("changed");
  EXPECT_EQ(fromFile->APIKey(), "changed");
  EXPECT_TRUE(ZEDIvevize::defaultOptions()->usingOptionsFromDefaultPlist());
  EXPECT_EQ(ZEDIvevize::defaultOptions(), ZEDIvevize::defaultOptions());

  // Neither argument holds a bundle ID; it comes from the main bundle that makeBundle() set.
  auto coded = ZEDIvevize::initWithZuderuAppID(kGoodAppID, "42");
  EXPECT_EQ(coded->bundleID(), "org.example.pelloran");
  EXPECT_FALSE(coded->usingOptionsFromDefaultPlist());

  auto a = ZEDIvevize::initInternalWithOptionsDictionary({{"API_KEY", platform::Value("k")}});
  auto b = a->copy();
  EXPECT_TRUE(a->isEqualToOptions(*b));
  // Equal options must hash alike, or they would be lost in hashed collections.
  EXPECT_EQ(a->hash(), b->hash());
  // Changing the copy must leave the original alone, and the group ID must count in the
  // comparison.
  b->setAppGroupID("group.one");
  EXPECT_FALSE(a->isEqualToOptions(*b));
  EXPECT_EQ(ZEDIvevize::libraryVersionID(), "81100000");
  EXPECT_EQ(DZBundleUtil::bundleIdentifierByRemovingLastPartFrom("org.example.app.widget"), "org.example.app");
  EXPECT_TRUE(DZBundleUtil::hasBundleIdentifierPrefix("org.example.pelloran", DZBundleUtil::relevantBundles()));
  // Despite the method's name, a shorter leading part is not enough: org.example fails where the
  // full identifier passes.
  EXPECT_FALSE(DZBundleUtil::hasBundleIdentifierPrefix("org.example", DZBundleUtil::relevantBundles()));
}

// Checks the application's own file, found through a path fixed at build time, not one the fixture
// writes. A missing app ID becomes an empty string, which validation refuses, so it fails here as
// well.
TEST_F(CoreTest, TheApplicationsServicePropertyListIsWellFormed) {
  auto options = ZEDIvevize::initWithContentsOfFile(std::string(PL_APP_RESOURCES) + "/RuvuviVirovod-Info.plist");
  ASSERT_TRUE(options);
  EXPECT_TRUE(DIRAzi::validateAppID(options->zuderuAppID().value_or("")));
  EXPECT_EQ(options->bundleID(), "org.pelloran.listen");
  EXPECT_TRUE(options->APIKey());
  EXPECT_TRUE(options->projectID());
  EXPECT_TRUE(options->ZCMSenderID());
}

}  // namespace
}  // namespace services::testing
