/*
 * Turns the platform's application and scene notifications into the transport's own three
 * lifecycle notifications, and passes those on to the components that must react. One object
 * observes the platform, tracks whether the app is in the background and posts; a second one
 * listens for those posts and calls each component in a fixed order. Both register callbacks
 * holding a raw pointer to themselves, and so remove them on destruction. The remaining functions
 * find the storage directory and archive, read and write objects there, leaving a console line
 * when encoding or writing fails.
 */
#include "services/transport/application.h"

#include <mutex>

#include "platform/archive/keyed_archive.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/system/scene.h"
#include "services/transport/console_log.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/upload_coordinator.h"

namespace services {
namespace {

constexpr const char* kCreatingTask = "Creating background task with name:%@ bgID:%ld";
constexpr const char* kEndingTask = "Ending background task with ID:%ld was successful";
constexpr const char* kBackgrounding = "TLMPlatform is sending a notif that the app is backgrounding.";
constexpr const char* kForegrounding = "TLMPlatform is sending a notif that the app is foregrounding.";
constexpr const char* kTerminating = "TLMPlatform is sending a notif that the app is terminating.";
constexpr const char* kInitializing =
    "TLM is initializing. Please note that if you quit the app via the debugger and not through a lifecycle event, "
    "event data will remain on disk but storage won't have a reference to them since the singleton wasn't saved to "
    "disk.";
constexpr const char* kStorageRootFormat = "%@/zuderu-sdks-events";
constexpr const char* kStateSavedTo = "TLM's state will be saved to: %@";
constexpr const char* kEncodingFailed = "Encoding an object failed: %@";
constexpr const char* kCreateDirectoryFailed = "Attempt to create directory failed: path:%@ error:%@";
constexpr const char* kWriteSucceeded = "Writing archive succeeded: %@";
constexpr const char* kWriteFailed = "Attempt to write archive failed: path:%@ error:%@";

// The text is used as the format itself, so it must not contain placeholders; messages with
// arguments call TLMWriteConsoleLog directly.
void trace(std::string_view format) { TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, format); }

}  // namespace

// The message and the construction share one static initializer, so both happen once, on the first
// call, even if several threads make it.
std::shared_ptr<TLMApplication> TLMApplication::sharedApplication() {
  static auto instance = [] {
    trace(kInitializing);
    return std::make_shared<TLMApplication>(platform::Application::shared());
  }();
  return instance;
}

// Application and scene events lead to the same handlers. A change reported by both runs the
// handler twice: the flag ends at the same value, but the transport's notification is posted each
// time.
TLMApplication::TLMApplication(std::shared_ptr<platform::Application> platform) : platform_(std::move(platform)) {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto add = [&](const char* name, void (TLMApplication::*handler)()) {
    observers_.push_back(center.addObserverForName(name, nullptr, nullptr,
                                                   [this, handler](const platform::Notification&) { (this->*handler)(); }));
  };
  add(platform::kApplicationDidEnterBackgroundNotification, &TLMApplication::didEnterBackground);
  add(platform::kApplicationWillEnterForegroundNotification, &TLMApplication::willEnterForeground);
  add(platform::kApplicationWillTerminateNotification, &TLMApplication::willTerminate);
  add(platform::kSceneWillEnterForegroundNotification, &TLMApplication::willEnterForeground);
  add(platform::kSceneWillDeactivateNotification, &TLMApplication::didEnterBackground);
}

// The callbacks capture this, so a token left registered would call into a destroyed object.
TLMApplication::~TLMApplication() {
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Without a platform application the result is the invalid identifier, the same answer as a
// refused request, so callers have one case to check. Only a granted task is traced.
platform::BackgroundTaskIdentifier TLMApplication::beginBackgroundTask(const std::string& name,
                                                                       std::function<void()> expirationHandler) {
  if (!platform_) return platform::kBackgroundTaskInvalid;
  auto identifier = platform_->beginBackgroundTask(name, std::move(expirationHandler));
  if (identifier != platform::kBackgroundTaskInvalid) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kCreatingTask, name, static_cast<long>(identifier));
  }
  return identifier;
}

// Ignores the invalid identifier, so the result of beginBackgroundTask can be passed here
// unchecked.
void TLMApplication::endBackgroundTask(platform::BackgroundTaskIdentifier identifier) {
  if (identifier == platform::kBackgroundTaskInvalid || !platform_) return;
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kEndingTask, static_cast<long>(identifier));
  platform_->endBackgroundTask(identifier);
}

// The flag changes before the post, so an observer that asks during the notification already sees
// the new state. willEnterForeground keeps the same order.
void TLMApplication::didEnterBackground() {
  isRunningInBackground_ = true;
  trace(kBackgrounding);
  platform::NotificationCenter::defaultCenter().post({kTLMApplicationDidEnterBackgroundNotification, nullptr, {}});
}

void TLMApplication::willEnterForeground() {
  isRunningInBackground_ = false;
  trace(kForegrounding);
  platform::NotificationCenter::defaultCenter().post({kTLMApplicationWillEnterForegroundNotification, nullptr, {}});
}

// Leaves the background flag as it was, since termination can come from either state.
void TLMApplication::willTerminate() {
  trace(kTerminating);
  platform::NotificationCenter::defaultCenter().post({kTLMApplicationWillTerminateNotification, nullptr, {}});
}

// Listens to the transport's notifications and not the platform's, so a TLMApplication has to
// exist for the components to hear anything.
TLMLifecycle::TLMLifecycle(std::shared_ptr<TLMApplication> application, Components components)
    : application_(std::move(application)), components_(std::move(components)) {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto add = [&](const char* name, Signal which) {
    observers_.push_back(
        center.addObserverForName(name, nullptr, nullptr, [this, which](const platform::Notification&) { signal(which); }));
  };
  add(kTLMApplicationDidEnterBackgroundNotification, Signal::Background);
  add(kTLMApplicationWillEnterForegroundNotification, Signal::Foreground);
  add(kTLMApplicationWillTerminateNotification, Signal::Terminate);
}

TLMLifecycle::~TLMLifecycle() {
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Maps one signal to one method on each component. The order is fixed: transformer, then upload
// coordinator, then registrar. A null component is skipped without a trace line, so a partial set
// is allowed.
void TLMLifecycle::signal(Signal which) {
  const char* verb = which == Signal::Background ? "backgrounding" : which == Signal::Foreground ? "foregrounding"
                                                                                                  : "terminating";
  auto& app = *application_->platformApplication();
  auto visit = [&](TLMLifecycleProtocol* component, const char* name) {
    if (!component) return;
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, "Signaling %@ that the app is %@.", name, verb);
    switch (which) {
      case Signal::Background: component->appWillBackground(app); break;
      case Signal::Foreground: component->appWillForeground(app); break;
      case Signal::Terminate: component->appWillTerminate(app); break;
    }
  };
  visit(components_.transformer.get(), "TLMTransformer");
  visit(components_.coordinator.get(), "TLMUploadCoordinator");
  visit(components_.registrar.get(), "TLMRegistrar");
}

platform::URL TLMStorageRootURL() {
  // Computed on every call: the container root is a setting (each test has its own).
  std::string path = platform::format(kStorageRootFormat, platform::Container::cachesDirectory());
  // Only the first path is traced. If the container root changes later, the new path is returned
  // and created but not logged.
  static std::once_flag once;
  std::call_once(once, [&] { TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kStateSavedTo, path); });
  // The outcome is not checked here, so a returned URL does not prove that the directory exists.
  // With a caches directory of /tmp/c the path is /tmp/c/zuderu-sdks-events.
  platform::files::createDirectory(path, true);
  return platform::URL::fileURLWithPath(path);
}

std::optional<platform::Data> TLMArchiveObject(const platform::Value& object, platform::Error* error) {
  // A local error is always supplied, so the trace has a description even when the caller passes
  // null. The caller's error is written only on failure.
  platform::Error archiveError;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(object, &archiveError);
  if (!data) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kEncodingFailed, archiveError.description());
    if (error) *error = archiveError;
  }
  return data;
}

// Bytes given by the caller win, and the path is then not touched. Otherwise a missing file gives
// an empty value with error unchanged, which lets a caller tell "nothing saved yet" from a file
// that could not be read.
platform::Value TLMUnarchiveObject(const std::string& className, const std::string& path,
                                   const std::optional<platform::Data>& data, platform::Error* error) {
  std::optional<platform::Data> bytes = data;
  if (!bytes) {
    if (!platform::files::exists(path)) return {};
    bytes = platform::files::read(path, error);
    if (!bytes) return {};
  }
  return platform::KeyedUnarchiver::unarchivedObjectOfClass(className, *bytes, error);
}

bool TLMWriteFile(const platform::Data& data, const std::string& path, platform::Error* error) {
  // Returns false without filling error, so callers must go by the return value and not by the
  // error alone.
  if (path.empty()) return false;
  // For /a/b/c.bin the parent is /a/b, created first if needed. For /c.bin it is empty, and the
  // directory step is skipped.
  std::string parent = path.substr(0, path.find_last_of('/'));
  platform::Error failure;
  if (!parent.empty() && !platform::files::createDirectory(parent, true, &failure)) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kCreateDirectoryFailed, parent, failure.description());
    if (error) *error = failure;
    return false;
  }
  // The atomic write is meant to leave either the old file or the complete new one, so a reader
  // does not meet half an archive.
  bool written = platform::files::writeAtomically(path, data, &failure);
  if (written) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kWriteSucceeded, path);
  } else {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kWriteFailed, path, failure.description());
    if (error) *error = failure;
  }
  return written;
}

std::string TLMHardwareModel() { return platform::DeviceInfo::current().hardwareModel; }

}  // namespace services
