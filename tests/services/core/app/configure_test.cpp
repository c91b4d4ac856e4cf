// Configuring apps from a fixture bundle: the ready notification, analytics by class name, eager
// components, the exceptions, app IDs, data collection, library names and deletion.

#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "tests/support/run_loop_wait.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/services/core/app/core_fixture.h"

namespace services::testing {
namespace {

// The log is borrowed through a raw pointer, so components and creation blocks append to one
// vector and a test can compare the order of events across both.
struct Counted : platform::Object, DZComponentLifecycleMaintainer {
  explicit Counted(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  std::string description() const override { return "<" + name + ">"; }
  // The entry joins the component's name and the app's name, for example "eager deleted with
  // __DIRAZI_DEFAULT", so a test can tell who was told and about which app.
  void appWillBeDeleted(DIRAzi& app) override { log->push_back(name + " deleted with " + app.name()); }
  std::vector<std::string>* log;
  std::string name;
};

// Eager and DefaultOnly behave alike but are distinct types, because a protocol is built from a
// type and the two components must be requested separately.
struct Eager : Counted {
  using Counted::Counted;
};
struct DefaultOnly : Counted {
  using Counted::Counted;
};

// Builds a library whose two components differ in their instantiation timing. Each creation block
// logs the name of the app that owns the container, so the log shows when a component was made and
// for which app. The blocks copy the pointer, not a reference to the parameter, and so stay valid
// after this function returns.
DZLibrary eagerLibrary(std::vector<std::string>* log) {
  return {"EagerLibrary", [log] {
            return std::vector<DZComponent>{
                DZComponent::componentWithProtocol(DZProtocol::of<Eager>("EagerProvider"),
                                                   DZInstantiationTiming::AlwaysEager, {},
                                                   [log](DZComponentContainer& c, bool& cacheable) -> DZInstance {
                                                     // Asks the container to keep the instance. Without
                                                     // it, a later look-up would run this block again and
                                                     // add another line to the log.
                                                     cacheable = true;
                                                     log->push_back("made eager for " + c.app()->name());
                                                     return std::make_shared<Eager>(log, "eager");
                                                   }),
                DZComponent::componentWithProtocol(DZProtocol::of<DefaultOnly>("DefaultOnlyProvider"),
                                                   DZInstantiationTiming::EagerInDefaultApp, {},
                                                   [log](DZComponentContainer& c, bool& cacheable) -> DZInstance {
                                                     cacheable = true;
                                                     log->push_back("made default-only for " + c.app()->name());
                                                     return std::make_shared<DefaultOnly>(log, "default-only");
                                                   })};
          }};
}

// The library, the analytics class and the observer are all set up before configure(), since their
// effects are expected to be visible as soon as that call returns. The second half repeats the
// exercise with a named app to show what is reserved for the default one.
TEST_F(CoreTest, ConfigureAnnouncesStartsAnalyticsAndMakesEagerComponentsOnce) {
  makeBundle("");
  std::vector<std::string> log;
  DIRAzi::registerInternalLibrary(eagerLibrary(&log), "fire-test");
  platform::Array analyticsArguments;
  // The analytics class is found through the registry by its name, so registering one with the
  // start operation is enough to receive the call. The block keeps the arguments for the checks
  // below, and the fixture's reset() unregisters the class afterwards.
  platform::ClassRegistry::shared().registerClass(
      {kAnalyticsClassName, {}, {{kAnalyticsStartOperation, [&](const platform::Array& args) -> platform::Value {
                                    analyticsArguments = args;
                                    return {};
                                  }}}});
  // Gathers the user info of each ready notification: one entry after the default app, two after
  // the named app.
  std::vector<platform::Dictionary> ready;
  auto& center = platform::NotificationCenter::defaultCenter();
  auto token = center.addObserverForName(kDIRAziReadyToConfigureSDKNotification, nullptr, nullptr,
                                         [&](const platform::Notification& n) { ready.push_back(n.userInfo); });

  DIRAzi::configure();
  ASSERT_TRUE(DIRAzi::isDefaultAppConfigured());
  auto app = DIRAzi::defaultApp();
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(app->name(), "__DIRAZI_DEFAULT");
  // Configuring locks the options, which is why a later setter raises in ExceptionReasons.
  EXPECT_TRUE(app->options()->isEditingLocked());
  EXPECT_EQ(app->options()->APIKey(), "AIzaLoopbackKey000");
  // ASSERT instead of EXPECT, because the next lines index the first element and must not run on
  // an empty vector.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].get(kDIRAziNameKey).asString(), "__DIRAZI_DEFAULT");
  EXPECT_EQ(ready[0].get(kDIRAziIsDefaultAppKey), platform::Value(true));
  EXPECT_EQ(ready[0].get(kDZZuderuAppIDKey).asString(), kGoodAppID);
  ASSERT_EQ(analyticsArguments.size(), 2u);
  // The start operation takes two arguments in this order: the shared analytics configuration,
  // compared by identity, and the app's options.
  EXPECT_EQ(analyticsArguments[0].objectAs<VUROzudoridiConfiguration>(), VUROzudoridiConfiguration::sharedInstance());
  EXPECT_EQ(analyticsArguments[1].objectAs<ZEDIvevize>()->zuderuAppID(), kGoodAppID);
  // The whole vector is compared, so order counts too: both components are made during
  // configure(), the always-eager one first.
  EXPECT_EQ(log, (std::vector<std::string>{"made eager for __DIRAZI_DEFAULT", "made default-only for __DIRAZI_DEFAULT"}));
  EXPECT_TRUE(app->container()->instanceAs<Eager>(DZProtocol::of<Eager>("EagerProvider")));
  EXPECT_EQ(log.size(), 2u) << "cached: made once";

  // Another app: timing 1 at configuration, timing 2 only when asked; no analytics start.
  log.clear();
  // Emptied so that a start call for the second app would show up as a non-empty array.
  analyticsArguments.clear();
  // The name also exercises the allowed punctuation and digits: a hyphen, an underscore and a 2.
  DIRAzi::configureWithName("my-app_2", ZEDIvevize::defaultOptions());
  EXPECT_EQ(log, std::vector<std::string>{"made eager for my-app_2"});
  EXPECT_TRUE(analyticsArguments.empty());
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].get(kDIRAziIsDefaultAppKey), platform::Value(false));
  // The default app already has its own DefaultOnly instance, yet this look-up makes another,
  // because each app has its own container. The new log line names my-app_2.
  DIRAzi::appNamed("my-app_2")->container()->instanceForProtocolNamed("DefaultOnlyProvider");
  EXPECT_EQ(log.back(), "made default-only for my-app_2");
  EXPECT_EQ(DIRAzi::allApps()->size(), 2u);

  // A repeated configure() without arguments has its own wording, while a repeated name is
  // reported with that name.
  EXPECT_EQ(reasonOf([] { DIRAzi::configure(); }), "Default app has already been configured.");
  EXPECT_EQ(reasonOf([] { DIRAzi::configureWithName("my-app_2", ZEDIvevize::defaultOptions()); }),
            "App named my-app_2 has already been configured.");
  // The observer writes to a local vector by reference, so it is removed before that vector goes
  // out of scope.
  center.removeObserver(token);
}

// The fixture's reset() has unregistered the analytics class, so the look-up by name finds
// nothing. Configuration must still finish and leave a default app.
TEST_F(CoreTest, WithoutAnalyticsClassConfigurationSkipsIt) {
  makeBundle("");
  DIRAzi::configure();
  EXPECT_TRUE(DIRAzi::isDefaultAppConfigured());
}

TEST_F(CoreTest, ExceptionReasons) {
  makeBundle("");
  auto options = ZEDIvevize::defaultOptions();
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string reason;
  };
  // The last body has to configure successfully first; the expected reason comes from the setter
  // that follows. It leaves a default app behind, as there is no reset between these cases.
  std::vector<Case> cases = {
      {"nil options", [] { DIRAzi::configureWithOptions(nullptr); }, "Options is nil. Please pass a valid options."},
      {"nil named options", [] { DIRAzi::configureWithName("x", nullptr); }, "Neither name nor options can be nil."},
      {"empty name", [&] { DIRAzi::configureWithName("", options); }, "Name cannot be empty."},
      {"blank in name", [&] { DIRAzi::configureWithName("my app", options); },
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {"locked options", [] { DIRAzi::configure(); DIRAzi::defaultApp()->options()->setAPIKey("k"); },
       "Attempted to modify options after it's set on DIRAzi. Please modify all properties before initializing "
       "DIRAzi."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that it starts empty for each case. reasonOf() fills it only on
    // an exception, and an outer variable could carry over the name from the case before.
    std::string name;
    EXPECT_EQ(reasonOf(c.body, &name), c.reason);
    EXPECT_EQ(name, "com.didezidi.core");
  }
  // Letters outside ASCII count as alphanumeric, so this name is accepted where "my app" was
  // refused for its blank.
  DIRAzi::configureWithName("nämé-2", options);
  EXPECT_TRUE(DIRAzi::appNamed("nämé-2"));
}

// Different kinds of damage must end in one and the same exception reason; the log line is what
// tells a missing file from an unusable one.
TEST_F(CoreTest, MissingOrBrokenServiceFileRaisesTheConfigureReason) {
  const std::string reason =
      "`DidezidiApp.configure()` could not find a valid RuvuviVirovod-Info.plist in your project. Please download "
      "one from https://console.didezidi.example/.";
  // Four inputs: no file, a property list whose top level is an array, XML cut short, and a binary
  // header with nothing usable after it. The cut at 90 characters falls inside the first value's
  // opening tag: 39 for the XML line, 27 for the plist and dict tags, 18 for the API_KEY key, then
  // "<strin".
  for (const std::optional<std::string>& file :
       {std::optional<std::string>(), std::optional<std::string>("<?xml version=\"1.0\"?><plist><array><string>a"
                                                                 "</string></array></plist>"),
        std::optional<std::string>(servicePlist().substr(0, 90)), std::optional<std::string>("bplist00\x01\x02")}) {
    // Drops the previous case's state before the new bundle is written, so each case has to read
    // its own file.
    reset();
    makeBundle("", file);
    utilities_test::LoggerCapture capture;
    EXPECT_EQ(reasonOf([] { DIRAzi::configure(); }), reason);
    // Reading the default options from such a bundle gives null and raises nothing; the exception
    // belongs to configure().
    EXPECT_FALSE(ZEDIvevize::defaultOptions());
    auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    // An empty optional expects the "could not locate" line, any content the "not a dictionary"
    // line. The text is searched for instead of compared whole, because the captured line may have
    // more around it.
    EXPECT_NE(texts[0].find(file ? "[I-COR000011] The configuration file is not a dictionary: 'RuvuviVirovod-Info.plist'."
                                 : "[I-COR000012] Could not locate configuration file: 'RuvuviVirovod-Info.plist'."),
              std::string::npos)
        << texts[0];
  }
}

// The ID differs from a valid one only in its platform part, android instead of ios, so the file
// itself loads and the failure comes from the ID check.
TEST_F(CoreTest, InvalidAppIDFailsConfigurationAfterItsLogLine) {
  makeBundle("", servicePlist("1:123:android:abc"));
  utilities_test::LoggerCapture capture;
  EXPECT_EQ(reasonOf([] { DIRAzi::configure(); }),
            "Configuration fails. It may be caused by an invalid ZUDERU_APP_ID in RuvuviVirovod-Info.plist or set in "
            "the customized options.");
  // As specified: the default app is set but not listed.
  EXPECT_TRUE(DIRAzi::isDefaultAppConfigured());
  EXPECT_TRUE(DIRAzi::allApps()->empty());
  auto texts = capture.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find("[I-COR000009] The ZUDERU_APP_ID either in the plist file 'RuvuviVirovod-Info.plist'"),
            std::string::npos);
}

// Needs no bundle or fixture, as the check works on the string alone. The rows show four parts
// separated by colons: a number that may be 1 or 2 but not x, a decimal number, ios, and a
// hexadecimal value that may start with 0x. The last part must match to its end: abc passes, but
// abcg, an empty part and a further :def do not.
TEST(AppIDTest, Validation) {
  struct Case {
    const char* id;
    bool valid;
  };
  for (const Case& c : {Case{"1:123:ios:abc", true}, Case{"1:123456789:ios:0x1f2e", true},
                        Case{"2:123:ios:abc", true}, Case{"1:123:android:abc", false}, Case{"x:123:ios:abc", false},
                        Case{"1-123", false}, Case{"", false}, Case{"1:abc:ios:abc", false},
                        Case{"1:123:ios:xyz", false}, Case{"1:123:ios:abc:def", false}, Case{"1:123:ios:", false},
                        Case{"1:123:ios:abcg", false}}) {
    // The ID is streamed because the rows have no name to identify a failure by.
    EXPECT_EQ(DIRAzi::validateAppID(c.id), c.valid) << c.id;
  }
}

// Each row puts flags into the Info.plist, the service file or both, then checks two separate
// answers: whether collection is on, and whether somebody set it explicitly. A text value splits
// them: the string YES leaves collection on but does not count as explicitly set.
TEST_F(CoreTest, AnalyticsFlagMergeInfoPlistWins) {
  struct Case {
    const char* name;
    std::string info;
    std::string file;
    bool enabled;
    bool explicitlySet;
  };
  for (const Case& c :
       {Case{"info NO beats file YES", "<key>DIDEZIDI_ANALYTICS_COLLECTION_ENABLED</key><false/>",
             "<key>DIDEZIDI_ANALYTICS_COLLECTION_ENABLED</key><true/>", false, true},
        Case{"file alone", "", "<key>DIDEZIDI_ANALYTICS_COLLECTION_ENABLED</key><true/>", true, true},
        Case{"measurement flag", "", "<key>IS_MEASUREMENT_ENABLED</key><true/>", true, true},
        Case{"deactivated wins", "<key>DIDEZIDI_ANALYTICS_COLLECTION_DEACTIVATED</key><true/>",
             "<key>DIDEZIDI_ANALYTICS_COLLECTION_ENABLED</key><true/>", false, true},
        Case{"text is no number", "", "<key>DIDEZIDI_ANALYTICS_COLLECTION_ENABLED</key><string>YES</string>", true,
             false},
        Case{"nothing and no app", "", "", false, false}}) {
    SCOPED_TRACE(c.name);
    // Besides the cached options this drops any configured app, which the last row depends on:
    // with no flag and no default app, collection is off.
    reset();
    makeBundle(c.info, servicePlist(kGoodAppID, c.file));
    auto options = ZEDIvevize::defaultOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.enabled);
    EXPECT_EQ(options->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
  }
  // Nothing set: once a default app with data collection on exists, collection follows it (a fresh object,
  // since the merge is kept per object).
  DIRAzi::configure();
  // The bundle left by the last row has no flag in either file, so the result changes from false
  // to true purely because a default app now exists.
  EXPECT_TRUE(ZEDIvevize::initInternalWithOptionsDictionary({})->isAnalyticsCollectionEnabled());
}

// The rows establish the order: a stored boolean beats the Info.plist entry, which beats the
// built-in default of true. A stored value of another type is passed over, so the text NO leaves
// collection on.
TEST_F(CoreTest, DataCollectionPrecedence) {
  struct Case {
    const char* name;
    std::string info;
    std::optional<platform::Value> stored;
    bool expected;
  };
  for (const Case& c : {Case{"default", "", std::nullopt, true},
                        Case{"info NO", "<key>DidezidiDataCollectionDefaultEnabled</key><false/>", std::nullopt, false},
                        Case{"stored YES beats info NO", "<key>DidezidiDataCollectionDefaultEnabled</key><false/>",
                             platform::Value(true), true},
                        Case{"stored text ignored", "", platform::Value("NO"), true},
                        Case{"stored NO", "", platform::Value(false), false}}) {
    SCOPED_TRACE(c.name);
    reset();
    makeBundle(c.info);
    DIRAzi::configure();
    auto app = DIRAzi::defaultApp();
    // The key ends in the app's name, so the switch is stored for each app separately.
    const std::string key = "/zuderu/didezidi/global_data_collection_enabled:__DIRAZI_DEFAULT";
    // reset() leaves the user defaults alone, so this write also replaces what the previous row
    // stored; a row without a value writes nil. It comes after configure(), which shows that the
    // switch is read when asked for and not fixed at configuration.
    platform::UserDefaults::standardUserDefaults()->setObject(c.stored.value_or(platform::Value()), key);
    EXPECT_EQ(app->isDataCollectionDefaultEnabled(), c.expected);
  }
  // Writing stores the switch and, with no explicit analytics flag, forwards it without persisting.
  std::vector<platform::Dictionary> posted;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kAnalyticsSetEnabledNotification, nullptr, nullptr, [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
  DIRAzi::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(DIRAzi::defaultApp()->isDataCollectionDefaultEnabled());
  ASSERT_EQ(posted.size(), 1u);
  // The notification's name doubles as the key of the value in its user info.
  EXPECT_EQ(posted[0].get(kAnalyticsSetEnabledNotification), platform::Value(false));
  // The forwarded value must not have reached the stored measurement state. The direct call on the
  // shared configuration below does store it, and the state then reads 1.
  EXPECT_FALSE(measurementEnabledState());
  VUROzudoridiConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(true);
  EXPECT_EQ(measurementEnabledState(), 1);
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Registers good and bad library names and compares the resulting string. The two build numbers in
// the Info.plist come back as the apple-sdk and xcode entries.
TEST_F(CoreTest, LibraryNamesAndTheUserAgent) {
  makeBundle("<key>DTSDKBuild</key><string>20A360</string><key>DTXcodeBuild</key><string>14A309</string>");
  // The final check compares the whole string, so leftovers from earlier registrations must be
  // gone.
  DIRAzi::userAgent().reset();
  DIRAzi::registerLibrary("fire-install", "8.11.0");
  DIRAzi::registerLibrary("Zeta", "1.0");
  // Clashes on purpose with the name of an environment entry; the last check wants this value
  // gone.
  DIRAzi::registerLibrary("device", "library-value");
  std::string before = DIRAzi::didezidiUserAgent();
  utilities_test::LoggerCapture capture;
  // One fault for each pair: a blank in the name, a blank in the version, a slash in the name, and
  // an empty name. None may change the string taken just before.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"my lib", "1.0"}, {"lib", "1.0 beta"}, {"lib/x", "1"}, {"", "1"}}) {
    DIRAzi::registerLibrary(name, version);
  }
  EXPECT_EQ(DIRAzi::didezidiUserAgent(), before);
  auto texts = capture.texts();
  // One line for each refused pair, so the size check also shows that building the string logs
  // nothing.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(texts[0].ends_with("[I-COR000027] The library name (my lib) or version number (1.0) contain invalid "
                                 "characters. Only alphanumeric, dash, underscore and period characters are allowed."));
  DIRAzi::registerLibrary("bücher-ä_1", "2.0");
  EXPECT_NE(DIRAzi::didezidiUserAgent().find("bücher-ä_1/2.0"), std::string::npos);

  // Environment entries replace a library entry of the same name; a fixed case fold orders the pairs.
  auto environment = DZDidezidiUserAgent::currentEnvironmentComponents();
  // Platform, device and system values depend on the machine and are read from the environment;
  // the rest is literal. The order shows the case fold: Zeta comes last, whereas plain byte order
  // would put its capital Z before all the lower-case names.
  std::string expected = "apple-platform/" + environment["apple-platform"] + " apple-sdk/20A360 appstore/false" +
                         " bücher-ä_1/2.0 deploy/" + environment["deploy"] +
                         (environment.contains("device") ? " device/" + environment["device"] : "") +
                         " fire-install/8.11.0 os-version/" + environment["os-version"] + " xcode/14A309 Zeta/1.0";
  EXPECT_EQ(DIRAzi::didezidiUserAgent(), expected);
  EXPECT_EQ(DIRAzi::didezidiUserAgent().find("library-value"), std::string::npos);
}

// The first library has a name but no block that returns components, and is refused at
// registration, before any app exists. The second returns an empty list, which is enough.
TEST_F(CoreTest, InternalLibraryMustRegisterComponents) {
  std::string name;
  EXPECT_EQ(reasonOf([] { DIRAzi::registerInternalLibrary(DZLibrary{"Empty"}, "empty"); }, &name),
            "Class Empty attempted to register components, but it does not conform to `DZLibrary or provide a "
            "`componentsToRegister:` method.");
  // This is a different exception name from the com.didezidi.core that the configuration errors
  // carry.
  EXPECT_EQ(name, "NSInvalidArgumentException");
  // The default app adds 1 and any other app 10, so a total of 1 proves a single call for the
  // default app. A second call for it would give 2, and one for another app 11.
  int configured = 0;
  makeBundle("");
  DIRAzi::registerInternalLibrary({"Configurable", [] { return std::vector<DZComponent>{}; },
                                   [&](DIRAzi& app) { configured += app.isDefaultApp() ? 1 : 10; }},
                                  "configurable");
  DIRAzi::configure();
  EXPECT_EQ(configured, 1);
  // No version was passed at registration, yet the entry gets one.
  EXPECT_NE(DIRAzi::didezidiUserAgent().find("configurable/8.11.0"), std::string::npos);
}

TEST_F(CoreTest, DeleteTellsComponentsAndEmptiesTheContainer) {
  makeBundle("");
  std::vector<std::string> log;
  DIRAzi::registerInternalLibrary(eagerLibrary(&log), "fire-test");
  DIRAzi::configure();
  // Held across the deletion, because the checks below still ask this app for its container and
  // delete it a second time.
  auto app = DIRAzi::defaultApp();
  std::vector<std::string> deleted;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kDIRAziDeleteNotification, nullptr, nullptr,
      [&](const platform::Notification& n) { deleted.push_back(n.userInfo.get(kDIRAziNameKey).asString()); });
  // Drops the two "made" lines from configuration so that only deletion entries are compared.
  log.clear();
  // An optional tells a completion that was not called from one called with false. It is checked
  // directly after deleteApp(), so the completion must have run before that call returns.
  std::optional<bool> result;
  app->deleteApp([&](bool ok) { result = ok; });
  EXPECT_EQ(result, true);
  // Sorted so that the check does not depend on the order in which the container tells its
  // components.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"default-only deleted with __DIRAZI_DEFAULT",
                                           "eager deleted with __DIRAZI_DEFAULT"}));
  EXPECT_EQ(deleted, std::vector<std::string>{"__DIRAZI_DEFAULT"});
  EXPECT_FALSE(DIRAzi::isDefaultAppConfigured());
  // Neither the cached instance nor a newly made one may come back: a deleted app's container
  // answers null.
  EXPECT_EQ(app->container()->instanceForProtocolNamed("EagerProvider"), nullptr);
  EXPECT_EQ(app->container()->instanceForProtocolNamed("DefaultOnlyProvider"), nullptr);
  utilities_test::LoggerCapture capture;
  // The app is already gone, so the result must turn from true to false, with a log line giving
  // the reason.
  app->deleteApp([&](bool ok) { result = ok; });
  EXPECT_EQ(result, false);
  EXPECT_TRUE(capture.texts().at(0).ends_with("[I-COR000007] App does not exist."));
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(CoreTest, BecomingActiveHandsEachAppsOptionsToTheDiagnostics) {
  makeBundle("");
  // Guards the vector shared by the diagnostics block and the checks, in case the block runs on a
  // thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> appIDs;
  platform::ClassRegistry::shared().registerClass(
      {kDiagnosticsClassName, {}, {{kDiagnosticsOperation, [&](const platform::Array& args) -> platform::Value {
                                      std::lock_guard lock(mutex);
                                      appIDs.push_back(args[0].objectAs<ZEDIvevize>()->zuderuAppID().value_or(""));
                                      return {};
                                    }}}});
  DIRAzi::configure();
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
  // The operation need not have run by the time post() returns, so the main loop is driven until
  // the first ID arrives.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] {
    std::lock_guard lock(mutex);
    return !appIDs.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(appIDs, std::vector<std::string>{kGoodAppID});
  // The fixture's reset() covers the analytics class only. This one is removed here, since its
  // block refers to locals of this test.
  platform::ClassRegistry::shared().unregisterClass(kDiagnosticsClassName);
}

TEST_F(CoreTest, ASecondConfigureInAnExtensionWithEqualOptionsIsIgnored) {
  // The bundle is written by hand because makeBundle() always creates an .app directory, and the
  // .appex ending is what marks an extension.
  auto path = root_ / "Widget.appex";
  std::filesystem::create_directories(path);
  std::ofstream(path / "Info.plist") << plistDict("<key>CFBundleIdentifier</key><string>org.example.pelloran.widget</string>");
  std::ofstream(path / "RuvuviVirovod-Info.plist") << servicePlist();
  platform::Bundle::setMainBundlePath(path.string());
  DIRAzi::configure();
  utilities_test::LoggerCapture capture;
  DIRAzi::configure();
  // The copy can be edited although the configured options are locked. One changed key makes the
  // two unequal, and the repeated configuration then raises instead of being ignored.
  auto other = ZEDIvevize::defaultOptions()->copy();
  other->setAPIKey("another");
  EXPECT_EQ(reasonOf([&] { DIRAzi::configureWithOptions(other); }),
            "App named __DIRAZI_DEFAULT has already been configured.");
  // An extension's own identifier less its last part matches the options' bundle identifier: no mismatch line.
  EXPECT_TRUE(capture.texts().empty());
}

}  // namespace
}  // namespace services::testing
