// Managed devices: the passcode state from the device facts and a keychain probe in a temporary home
// (cache rules on a manual clock, the status map, the information string decoded here), and the alerts
// for the provider's "emm_" errors, answered as a person would, with the addresses they open.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/foundation/json.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "platform/uikit/view_controller.h"
#include "signin/core/settings.h"
#include "signin/emm/emm_error_handler.h"
#include "signin/emm/passcode_state.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/scoped_environment_variable.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

// Gives each test its own home directory through PELLORAN_HOME, and undoes the process-wide state
// the tests change: device facts, clock, application record and settings. One test's changes
// therefore do not leak into the next.
class TemporaryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("signin_emm_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    homeVariable_.emplace("PELLORAN_HOME", home_.string());
  }
  void TearDown() override {
    platform::DeviceInfo::reset();
    platform::Clock::setCurrent(nullptr);
    platform::Application::shared()->reset();
    SGNSignInSettings::setCurrent(std::nullopt);
    // The variable goes back before the directory is deleted, so it does not name a missing home.
    homeVariable_.reset();
    std::filesystem::remove_all(home_);
  }
  // Changes a copy of the current facts and stores it back, so fields a test leaves out keep their
  // values. Successive calls in one test therefore add up until TearDown resets them.
  static void setDevice(const std::function<void(platform::DeviceInfo&)>& change) {
    auto device = platform::DeviceInfo::current();
    change(device);
    platform::DeviceInfo::setCurrent(device);
  }
  // The information string read back: "_" and "-" back to "/" and "+", base64, JSON.
  static Value decodeInfo(std::string info) {
    for (char& c : info) c = c == '_' ? '/' : c == '-' ? '+' : c;
    // Decoding turns four characters into three bytes, so a buffer as long as the input has room
    // enough.
    std::string bytes(info.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(info.data()),
                            static_cast<int>(info.size()));
    if (n < 0) return Value();
    // EVP_DecodeBlock counts padding as zero bytes: e30= gives 3, though the text {} has 2. One
    // byte is taken off for each equals sign, or parseJSON would get trailing zeros.
    while (!info.empty() && info.back() == '=') {
      info.pop_back();
      --n;
    }
    bytes.resize(static_cast<std::size_t>(n));
    return platform::parseJSON(bytes);
  }
  std::filesystem::path home_;
  std::optional<testsupport::ScopedEnvironmentVariable> homeVariable_;
};

using PasscodeStateTest = TemporaryHome;

TEST_F(PasscodeStateTest, StatusFollowsLocalAuthenticationAndInfoCarriesBoth) {
  struct Row {
    const char* name;
    std::string systemVersion;
    bool hasPasscode, canEvaluate;
    const char* status;
    bool local;
    std::int64_t keychain;
  };
  // hasPasscode drives the keychain probe and canEvaluate the local check. When they disagree on
  // 17.5, the local answer wins: the probe fails, yet the status is YES. On 8.4 no local check is
  // reported, so a canEvaluate of true does not stop the failed probe from giving NO.
  const Row rows[] = {
      {"passcode set", "17.5", true, true, "YES", true, 0},
      {"no passcode, both agree", "17.5", false, false, "NO", true, platform::errSecAuthFailed},
      {"local authentication wins over the probe", "17.5", false, true, "YES", true, platform::errSecAuthFailed},
      {"old system: the probe decides, passcode", "8.4", true, true, "YES", false, 0},
      {"old system: the probe decides, none", "8.4", false, true, "NO", false, platform::errSecAuthFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setDevice([&](platform::DeviceInfo& d) {
      d.systemVersion = row.systemVersion;
      d.hasPasscode = row.hasPasscode;
      d.canEvaluateDeviceOwnerAuthentication = row.canEvaluate;
    });
    // A new cache for each row, since a kept measurement would carry the previous row's facts
    // over.
    auto cache = MDMPasscodeCache::create();
    auto state = cache->passcodeState();
    EXPECT_EQ(state->status(), row.status);
    Value info = decodeInfo(state->info());
    ASSERT_TRUE(info.isDictionary()) << state->info();
    EXPECT_EQ(info["Keychain"]["result"].integerValue(), row.keychain);
    EXPECT_EQ(info["LocalAuthentication"].isDictionary(), row.local);
    if (row.local) {
      EXPECT_EQ(info["LocalAuthentication"]["result"].integerValue(), row.canEvaluate ? 1 : 0);
    }
    // Keys sorted: the keychain measurement comes first.
    auto json = platform::writeJSON(info, platform::JSONWritingSortedKeys);
    // Writing the decoded value again with sorted keys and encoding it must give the same
    // characters, which pins down key order, alphabet and padding and not just the content.
    EXPECT_EQ(state->info(), [&] {
      // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock
      // writes: 2 bytes need 4 * (4 / 3) + 1 = 5. The resize to the returned length then drops the
      // NUL.
      std::string out(4 * ((json->size() + 2) / 3) + 1, '\0');
      out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                          reinterpret_cast<const unsigned char*>(json->data()),
                                                          static_cast<int>(json->size()))));
      for (char& c : out) c = c == '/' ? '_' : c == '+' ? '-' : c;
      return out;
    }());
  }
  // The probe item is gone after each measurement.
  platform::KeychainItem item;
  platform::KeychainAttributes probe;
  probe.service = "com.zuderu.MDM.PasscodeKeychainService";
  EXPECT_EQ(platform::Keychain::standard().copyMatching(probe, &item), platform::errSecItemNotFound);
}

TEST_F(PasscodeStateTest, ErrorOfTheCheckAndTheStatusMap) {
  setDevice([](platform::DeviceInfo& d) {
    d.canEvaluateDeviceOwnerAuthentication = false;
    d.deviceOwnerAuthenticationErrorDomain = "com.apple.LocalAuthentication";
    d.deviceOwnerAuthenticationErrorCode = -5;
  });
  auto state = MDMPasscodeCache::create()->passcodeState();
  EXPECT_EQ(state->status(), "NO");
  Value info = decodeInfo(state->info());
  EXPECT_EQ(info["LocalAuthentication"]["error_domain"], Value("com.apple.LocalAuthentication"));
  EXPECT_EQ(info["LocalAuthentication"]["error_code"].integerValue(), -5);

  struct Row {
    std::int64_t keychain;
    const char* status;
  };
  // The first argument is empty, as on a system without local authentication, so the keychain
  // result alone decides. Zero means YES, three of the codes mean NO, and the other failures give
  // UNCHECKED, since they do not settle whether there is a passcode.
  for (const Row& row : {Row{0, "YES"}, Row{-25291, "NO"}, Row{-25293, "NO"}, Row{-26275, "NO"}, Row{-34018, "UNCHECKED"},
                         Row{-25300, "UNCHECKED"}}) {
    EXPECT_EQ(MDMPasscodeCache::statusForMeasurements(std::nullopt, Dictionary{{"result", row.keychain}}), row.status)
        << row.keychain;
  }
  EXPECT_EQ(MDMPasscodeCache::statusForMeasurements(std::nullopt, std::nullopt), "UNCHECKED");
  // No measurements encode as the empty object: the two bytes of {} become e30, and one equals
  // sign fills the group of four.
  EXPECT_EQ(MDMPasscodeCache::infoForMeasurements(std::nullopt, std::nullopt), "e30=");
}

TEST_F(PasscodeStateTest, CachedForFiveSecondsAndUntilTheBackground) {
  // Time moves only through advance, so the five seconds are tested without waiting; TearDown puts
  // the usual clock back.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  // A probe left by an interrupted measurement is replaced and removed.
  platform::KeychainAttributes leftover;
  leftover.service = "com.zuderu.MDM.PasscodeKeychainService";
  leftover.account = "com.zuderu.MDM.PasscodeKeychainAccount";
  ASSERT_EQ(platform::Keychain::standard().add(leftover, platform::Data{'x'}), platform::errSecSuccess);

  auto cache = MDMPasscodeCache::create();
  auto first = cache->passcodeState();
  // Zero shows that the leftover item did not turn the new probe into an error.
  EXPECT_EQ(cache->keychainInfo()->get("result").integerValue(), 0);
  platform::KeychainItem item;
  EXPECT_EQ(platform::Keychain::standard().copyMatching(leftover, &item), platform::errSecItemNotFound);

  // 4.5 s is inside the lifetime; the further second makes 5.5 s and ends it.
  clock->advance(4.5);
  EXPECT_EQ(cache->passcodeState(), first) << "within 5 s: the same state";
  clock->advance(1);
  auto second = cache->passcodeState();
  EXPECT_NE(second, first) << "the keychain measurement expired";
  EXPECT_EQ(cache->passcodeState(), second);
  // The clock stands still between the two calls, so only the notification can have caused the new
  // state.
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidEnterBackgroundNotification);
  EXPECT_NE(cache->passcodeState(), second) << "the background makes local authentication measure again";
}

// ---- alerts ----

class EMMAlertTest : public TemporaryHome {
 protected:
  // The base comes first because it creates the home. An ordinary key window is then set up, so
  // that a test can see the alert window take the key status and give it back.
  void SetUp() override {
    TemporaryHome::SetUp();
    appWindow_ = std::make_shared<platform::Window>(platform::Screen::main().bounds());
    appWindow_->setRootViewController(std::make_shared<platform::ViewController>());
    appWindow_->makeKeyAndVisible();
    handler_ = SGNEMMErrorHandler::create();
  }
  void TearDown() override {
    appWindow_.reset();
    TemporaryHome::TearDown();
  }

  // The alert once it shows.
  std::shared_ptr<platform::AlertController> shownAlert() {
    std::shared_ptr<platform::AlertController> alert;
    // The alert appears through the main loop, so it is polled for. A missing window, a window
    // without a root controller and a root that presents no alert all mean wait on. If time runs
    // out the result is null, which callers catch with ASSERT_TRUE.
    testsupport::runMainLoopUntil([&] {
      auto window = handler_->alertWindow();
      if (!window || !window->rootViewController()) return false;
      alert = std::dynamic_pointer_cast<platform::AlertController>(window->rootViewController()->presentedViewController());
      return alert != nullptr;
    });
    return alert;
  }

  static std::vector<std::string> titles(const std::shared_ptr<platform::AlertController>& alert) {
    std::vector<std::string> out;
    for (const auto& action : alert->actions()) out.push_back(action->title());
    return out;
  }

  std::shared_ptr<platform::Window> appWindow_;
  std::shared_ptr<SGNEMMErrorHandler> handler_;
};

TEST_F(EMMAlertTest, PasscodeRequiredShowsOneAlertAtATimeAndOpensSettings) {
  int completions = 0;
  // True means the error was taken: an alert will show and the completion waits for the person's
  // answer.
  ASSERT_TRUE(handler_->handleErrorFromResponse(Dictionary{{"error", "emm_passcode_required"}}, [&] { ++completions; }));
  auto alert = shownAlert();
  ASSERT_TRUE(alert);
  auto window = handler_->alertWindow();
  EXPECT_EQ(window->windowLevel(), platform::Window::LevelAlert);
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(alert->alertTitle(), "Unable to sign in to account");
  EXPECT_EQ(alert->message(), SGNEMMErrorHandler::passcodeRequiredString());
  EXPECT_EQ(titles(alert), (std::vector<std::string>{"Cancel", "Settings"}));

  // A second error while this one shows is not taken; its completion runs at once.
  int second = 0;
  // Refusal still runs the completion, exactly once, so the caller is answered either way; the
  // first completion stays untouched.
  EXPECT_FALSE(handler_->handleErrorFromResponse(Dictionary{{"error", "emm_device_not_compliant"}}, [&] { ++second; }));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(completions, 0);

  ASSERT_TRUE(alert->tapActionWithTitle("Settings"));
  // The completion is not assumed to run inside the tap; the loop turns until it does, and only
  // then are the dialog and its window expected to be gone.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completions == 1; }));
  EXPECT_EQ(platform::Application::shared()->openedURLs(), (std::vector<std::string>{"app-settings:"}));
  EXPECT_FALSE(handler_->isDialogPending());
  EXPECT_FALSE(handler_->alertWindow());
  EXPECT_TRUE(appWindow_->isKeyWindow()) << "the earlier key window is key again";
}

TEST_F(EMMAlertTest, AppVerificationOpensOnlySafeAddresses) {
  auto settings = SGNSignInSettings::current();
  settings.devicePolicySchemes = {"devicepolicy"};
  SGNSignInSettings::setCurrent(settings);
  struct Row {
    std::string value;
    std::optional<std::string> opened;
  };
  // The address is what follows the colon, with leading blanks removed. An https address and one
  // with a listed device policy scheme are opened; http, file and javascript are not. An absent or
  // blank address gets the same treatment as a refused one: a plain text and one OK button.
  const Row rows[] = {
      {"emm_app_verification_required: https://policy.example/enroll?x=1", "https://policy.example/enroll?x=1"},
      {"emm_app_verification_required:devicepolicy://enroll", "devicepolicy://enroll"},
      {"emm_app_verification_required:    ", std::nullopt},
      {"emm_app_verification_required", std::nullopt},
      {"emm_app_verification_required: javascript:alert(1)", std::nullopt},
      {"emm_app_verification_required: file:///etc/passwd", std::nullopt},
      {"emm_app_verification_required: http://policy.example/", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // Clears the addresses opened in the round before, so the comparison at the end sees this
    // round only.
    platform::Application::shared()->reset();
    bool done = false;
    ASSERT_TRUE(handler_->handleErrorFromResponse(Dictionary{{"error", row.value}}, [&] { done = true; }));
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    if (row.opened) {
      EXPECT_EQ(alert->alertTitle(), "Connect with Device Policy App?");
      EXPECT_EQ(titles(alert), (std::vector<std::string>{"Cancel", "Connect"}));
      ASSERT_TRUE(alert->tapActionWithTitle("Connect"));
    } else {
      EXPECT_EQ(alert->alertTitle(), "Unable to sign in to account");
      EXPECT_EQ(alert->message(), SGNEMMErrorHandler::appVerificationTextString());
      EXPECT_EQ(titles(alert), (std::vector<std::string>{"OK"}));
      ASSERT_TRUE(alert->tapActionWithTitle("OK"));
    }
    // The same handler serves every row, so each alert must be finished here; one still pending
    // would make the next call return false.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
    EXPECT_EQ(platform::Application::shared()->openedURLs(),
              row.opened ? std::vector<std::string>{*row.opened} : std::vector<std::string>{});
  }
}

TEST_F(EMMAlertTest, OtherManagedDeviceErrorsAndTheLegacyPasscodeAlert) {
  bool done = false;
  ASSERT_TRUE(handler_->handleErrorFromResponse(Dictionary{{"error", "emm_device_not_compliant"}}, [&] { done = true; }));
  auto alert = shownAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "The device is not compliant with the security policy set by your administrator.");
  EXPECT_EQ(titles(alert), (std::vector<std::string>{"OK"}));
  alert->tapActionWithTitle("OK");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));

  // None of these is taken as a managed-device error: another code, no code, and a bare string
  // that has the right text but is not a dictionary. Each is refused and its completion runs at
  // once.
  for (const Value& notManaged : {Value(Dictionary{{"error", "invalid_grant"}}), Value(Dictionary{}), Value("emm_passcode_required")}) {
    int ran = 0;
    EXPECT_FALSE(handler_->handleErrorFromResponse(notManaged, [&] { ++ran; })) << notManaged.description();
    EXPECT_EQ(ran, 1);
  }

  // On 10.3 the passcode alert offers OK alone, without a Settings button, and so no address is
  // expected to open.
  setDevice([](platform::DeviceInfo& d) { d.systemVersion = "10.3"; });
  done = false;
  ASSERT_TRUE(handler_->handleErrorFromResponse(Dictionary{{"error", "emm_passcode_required"}}, [&] { done = true; }));
  alert = shownAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(titles(alert), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(alert->actions()[0]->style(), platform::AlertActionStyle::Cancel);
  alert->tapActionWithTitle("OK");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  EXPECT_TRUE(platform::Application::shared()->openedURLs().empty());
}

}  // namespace
}  // namespace signin
