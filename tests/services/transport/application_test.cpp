// The transport's application object and lifecycle fan-out driven by the platform's notifications, and
// the storage helpers on a temporary container.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/archive/keyed_archive.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/system/scene.h"
#include "services/transport/application.h"
#include "services/transport/event.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/upload_coordinator.h"
#include "tests/platform/system/temporary_container.h"

namespace services {
namespace {

// One list shared by the three recorders below, so that it shows their order relative to each
// other. They write through it without a check, so it must point at a live vector before a
// notification is posted.
std::vector<std::string>* gCalls = nullptr;

struct RecordingTransformer : TLMTransformer {
  using TLMTransformer::TLMTransformer;
  void appWillBackground(platform::Application&) override { gCalls->push_back("transformer background"); }
  void appWillForeground(platform::Application&) override { gCalls->push_back("transformer foreground"); }
  void appWillTerminate(platform::Application&) override { gCalls->push_back("transformer terminate"); }
};

struct RecordingCoordinator : TLMUploadCoordinator {
  using TLMUploadCoordinator::TLMUploadCoordinator;
  void appWillBackground(platform::Application&) override { gCalls->push_back("coordinator background"); }
  void appWillForeground(platform::Application&) override { gCalls->push_back("coordinator foreground"); }
  void appWillTerminate(platform::Application&) override { gCalls->push_back("coordinator terminate"); }
};

struct RecordingRegistrar : TLMRegistrar {
  void appWillBackground(platform::Application&) override { gCalls->push_back("registrar background"); }
  void appWillForeground(platform::Application&) override { gCalls->push_back("registrar foreground"); }
  void appWillTerminate(platform::Application&) override { gCalls->push_back("registrar terminate"); }
};

// Posting to the default center stands in for the platform announcing a change of state, since
// that is where the application object under test listens.
void post(const char* name) { platform::NotificationCenter::defaultCenter().post({name, nullptr, {}}); }

TEST(TransportApplication, NotificationsBecomeTransportSignalsPassedOnInOrder) {
  std::vector<std::string> calls;
  gCalls = &calls;
  auto application = std::make_shared<TLMApplication>(platform::Application::shared());
  auto registrar = std::make_shared<RecordingRegistrar>();
  // The order of this list is the order in which each signal is expected to reach the members:
  // transformer, coordinator, registrar.
  TLMLifecycle lifecycle(
      application, {std::make_shared<RecordingTransformer>(platform::Application::shared(), registrar),
                    std::make_shared<RecordingCoordinator>(registrar, [] { return 0u; }, [] { return false; }),
                    registrar});
  std::vector<std::string> posted;
  auto& center = platform::NotificationCenter::defaultCenter();
  std::vector<platform::ObserverToken> tokens;
  for (const char* name : {kTLMApplicationDidEnterBackgroundNotification, kTLMApplicationWillEnterForegroundNotification,
                           kTLMApplicationWillTerminateNotification}) {
    // The observer appends to a local vector by reference, so its token is kept and removed before
    // the test ends.
    tokens.push_back(center.addObserverForName(name, nullptr, nullptr,
                                               [&](const platform::Notification& n) { posted.push_back(n.name); }));
  }

  // A scene being deactivated already counts as entering the background, without the application's
  // own notification.
  post(platform::kSceneWillDeactivateNotification);
  EXPECT_TRUE(application->isRunningInBackground());
  post(platform::kSceneWillEnterForegroundNotification);
  EXPECT_FALSE(application->isRunningInBackground());
  // Posted twice on purpose: a repeat is not filtered out, and each one produces its own signal.
  post(platform::kApplicationDidEnterBackgroundNotification);
  post(platform::kApplicationDidEnterBackgroundNotification);
  post(platform::kApplicationWillTerminateNotification);
  EXPECT_TRUE(application->isRunningInBackground()) << "terminating leaves the flag";
  post(platform::kApplicationWillEnterForegroundNotification);

  // Six platform notifications give six transport ones in the same order, whether they came from
  // the scene or from the application.
  EXPECT_EQ(posted, (std::vector<std::string>{
                        kTLMApplicationDidEnterBackgroundNotification, kTLMApplicationWillEnterForegroundNotification,
                        kTLMApplicationDidEnterBackgroundNotification, kTLMApplicationDidEnterBackgroundNotification,
                        kTLMApplicationWillTerminateNotification, kTLMApplicationWillEnterForegroundNotification}));
  // Six notifications times three members.
  ASSERT_EQ(calls.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"transformer background", "coordinator background", "registrar background",
                                      "transformer foreground", "coordinator foreground", "registrar foreground"}));
  // Termination is the fifth notification, so four rounds of three calls come before it and its
  // first call has index 12.
  EXPECT_EQ(calls[12], "transformer terminate");
  for (auto token : tokens) center.removeObserver(token);
  gCalls = nullptr;
}

TEST(TransportApplication, BackgroundTasksBeginAndEnd) {
  auto application = std::make_shared<TLMApplication>(platform::Application::shared());
  auto task = application->beginBackgroundTask("TLMStorage", [] {});
  EXPECT_NE(task, platform::kBackgroundTaskInvalid);
  auto names = platform::Application::shared()->runningBackgroundTaskNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TLMStorage"), names.end());
  application->endBackgroundTask(task);
  // Ending the invalid identifier must do nothing, so callers can end whatever they were given
  // without testing it first.
  application->endBackgroundTask(platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(platform::Application::shared()->runningBackgroundTaskNames().empty());
  // With no platform application behind it there is nothing to begin a task on, and the caller
  // gets the invalid identifier back.
  TLMApplication none(nullptr);
  EXPECT_EQ(none.beginBackgroundTask("TLMStorage", [] {}), platform::kBackgroundTaskInvalid);
}

TEST(TransportHelpers, StorageRootArchiveWritesAndHardwareModel) {
  platform::testing::TemporaryContainer container;
  // The unarchiver finds classes by name, so the event class has to be registered before the
  // archive is read back.
  TLMEvent::registerArchiveClasses();
  const platform::URL rootURL = TLMStorageRootURL();
  EXPECT_TRUE(rootURL.isFileURL());
  std::string root = rootURL.path();
  EXPECT_EQ(root, platform::Container::cachesDirectory() + "/zuderu-sdks-events");
  EXPECT_TRUE(platform::files::exists(root));

  platform::Error error;
  EXPECT_TRUE(TLMUnarchiveObject(TLMEvent::kClassName, root + "/missing", std::nullopt, &error).isNil());
  EXPECT_FALSE(error.isSet()) << "no file: nil and no error";
  auto event = TLMEvent::initWithMappingID("137", 1001);
  // The payload is needed for the round trip: an event archived without payload bytes decodes to
  // nil.
  event->setSerializedDataObjectBytes(platform::Data{7});
  auto data = TLMArchiveObject(platform::Value(event), &error);
  ASSERT_TRUE(data);
  // Neither a nor a/b exists yet, so this also shows that the write creates the missing parent
  // directories.
  std::string path = root + "/a/b/event";
  ASSERT_TRUE(TLMWriteFile(*data, path, &error)) << error.description();
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat((root + "/a/b").c_str(), &folder), 0);
  // The mask drops the file type bits from st_mode. What remains lets only the owner read and
  // write the file, and only the owner enter the directory.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto back = TLMUnarchiveObject(TLMEvent::kClassName, path, std::nullopt, &error).objectAs<TLMEvent>();
  ASSERT_TRUE(back);
  // Compares the IDs because every new event gets its own; equal ones show that the ID was read
  // from the file and not made anew.
  EXPECT_EQ(back->eventID(), event->eventID());
  // Failure is reported by the result: an empty path can't be written, and an error value can't be
  // archived.
  EXPECT_FALSE(TLMWriteFile(*data, "", &error));
  EXPECT_FALSE(TLMArchiveObject(platform::Value(platform::Error("x", 1)), &error));

  // The device information is shared by the whole process, so the original is saved here and put
  // back at the end for the tests that follow.
  auto info = platform::DeviceInfo::current();
  auto configured = info;
  configured.hardwareModel = "Pelloran9,2";
  platform::DeviceInfo::setCurrent(configured);
  EXPECT_EQ(TLMHardwareModel(), "Pelloran9,2");
  platform::DeviceInfo::setCurrent(info);
}

}  // namespace
}  // namespace services

#include "services/transport/flat_file_storage.h"
#include "services/transport/registration.h"

namespace services {
namespace {

TEST(TransportRegistration, StorageForEveryTargetAndTheSharedApplicationObserves) {
  // Called twice to show that repeating the registration is harmless: there are still five targets
  // afterwards.
  TLMRegisterTransport();
  TLMRegisterTransport();
  auto storages = TLMRegistrar::sharedInstance()->targetToStorage();
  ASSERT_EQ(storages.size(), 5u);
  for (std::int64_t target : {999, 1000, 1001, 1002, 1003}) {
    // Every target must map to the same shared storage object, not to an equal one; the five
    // numbers cover the whole map, whose size was checked above.
    EXPECT_EQ(storages.at(target), TLMFlatFileStorage::sharedInstance()) << target;
  }
  post(platform::kSceneWillDeactivateNotification);
  EXPECT_TRUE(TLMApplication::sharedApplication()->isRunningInBackground());
  post(platform::kSceneWillEnterForegroundNotification);
  EXPECT_FALSE(TLMApplication::sharedApplication()->isRunningInBackground());
  TLMUploadCoordinator::sharedInstance()->appWillTerminate(*platform::Application::shared());
}

}  // namespace
}  // namespace services
