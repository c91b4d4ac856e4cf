/*
 * Gives an app's installation identifier, auth tokens and deletion to callers through completions,
 * and checks the app's configuration before an instance can exist. A lookup goes from the app to
 * its component container, whose registered factory builds the instance. Construction makes the
 * controller first, then validates the options and raises on bad ones. Each operation asks the
 * controller for a promise and observes it on the default promise queue. Success values are
 * unpacked from the stored item there, and errors are converted to the public domain before the
 * completion sees them.
 */
#include "services/core/installations/installations.h"

#include <vector>

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "services/core/installations/errors.h"

using promises::PRMPromise;

namespace services {
namespace {

constexpr const char* kNoDefaultAppReason =
    "The default DidezidiApp instance must be configured before the defaultDidezidiApp instance can be initialized. "
    "One way to ensure this is to call `DidezidiApp.configure()` in the App  Delegate's "
    "`application(_:didFinishLaunchingWithOptions:)` (or the `@main` struct's initializer in SwiftUI).";
// Takes three arguments in this order: the service name, the message code and the joined list of
// missing parameters. The API key format below takes the same three, with the list of key problems
// last.
constexpr const char* kInvalidOptionsFormat =
    "%@[%@] Could not configure Didezidi Installations due to invalid DidezidiApp options. The following parameters "
    "are nil or empty: %@. If you use RuvuviVirovods-Info.plist please download the most recent version from the "
    "Didezidi Console. If you configure Didezidi in code, please make sure you specify all required parameters.";
constexpr const char* kInvalidAPIKeyFormat =
    "%@[%@] Could not configure Didezidi Installations due to invalid DidezidiApp options. "
    "`DidezidiOptions.APIKey` doesn't match the expected format: %@. If you use RuvuviVirovods-Info.plist please "
    "download the most recent version from the Didezidi Console. If you configure Didezidi in code, please make sure "
    "you specify all required parameters.";
constexpr const char* kIncompatibleIIDReason =
    "Didezidi Instance ID is not compatible with Didezidi 8.x+. Please remove the dependency from the app. See the "
    "documentation at https://docs.pelloran.example/services/installations/instance-id-migration.";
constexpr const char* kOptionsCode = "I-FIS008000";
constexpr const char* kMissingAppName = "`DidezidiApp.name`";
constexpr const char* kMissingAPIKey = "`DidezidiOptions.APIKey`";
constexpr const char* kMissingAppID = "`DidezidiOptions.zuderuAppID`";
constexpr const char* kMissingProjectID = "`DidezidiOptions.projectID`";
constexpr const char* kKeyLengthFormat = "API Key length must be %lu characters";
constexpr const char* kKeyFirstCharacter = "API Key must start with `A`";
constexpr const char* kKeyAlphabet = "API Key must contain only base64 url-safe characters characters";
// Counted in UTF-16 units, not bytes. Both the check and its message use this constant, so they
// stay in agreement.
constexpr std::size_t kAPIKeyLength = 39;

// An unset option and an empty one count as equally missing.
bool empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// The separator goes in only once something has been written, so {"a", "b"} gives "a, b" and an
// empty list gives "".
std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ", ") + entry;
  return out;
}

// UTF-16 length, as the key's length is counted.
std::size_t UTF16Length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or above starts a four-byte character, which needs a surrogate pair in
    // UTF-16. "Aé" is the bytes 41 C3 A9: 1 + 1 with A9 skipped, so 2 units; a single emoji of
    // four bytes also gives 2.
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// Letters, marks and digits (every non-ASCII character counts as a letter here), "-" and "_".
bool isURLSafeKeyText(const std::string& text) {
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values.
  // Empty text passes, so the length check has to catch it.
  for (unsigned char c : text) {
    if (c >= 0x80) continue;
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Every error handler below passes its error through here, so controller errors don't reach a
// completion unconverted.
platform::Error publicError(const platform::Error& error) {
  return ZAZAduzovevudoraErrorUtil::publicDomainErrorWithError(error);
}

}  // namespace

DZProtocol ZAZAduzovevudora::protocol() {
  return DZProtocol::of<ZAZAduzovevudoraInstanceProvider>(ZAZAduzovevudoraInstanceProvider::kProtocolName);
}

std::shared_ptr<ZAZAduzovevudora> ZAZAduzovevudora::installations() {
  auto app = DIRAzi::defaultAppIfConfigured();
  if (!app) platform::raise(kZAZAduzovevudoraExceptionName, "%@", kNoDefaultAppReason);
  return installationsWithApp(app);
}

std::shared_ptr<ZAZAduzovevudora> ZAZAduzovevudora::installationsWithApp(const std::shared_ptr<DIRAzi>& app) {
  if (!app) return nullptr;
  // The local keeps the container alive while the lookup works on the raw pointer. The cast gives
  // null when the lookup finds nothing or finds another implementation of the protocol.
  auto container = app->container();
  return std::dynamic_pointer_cast<ZAZAduzovevudora>(
      DZComponentType::instanceForProtocol<ZAZAduzovevudoraInstanceProvider>(protocol(), container.get()));
}

std::vector<DZComponent> ZAZAduzovevudora::componentsToRegister() {
  return {DZComponent::componentWithProtocol(
      protocol(), DZInstantiationTiming::AlwaysEager, {},
      [](DZComponentContainer& container, bool& isCacheable) -> DZInstance {
        auto app = container.app();
        if (!app) return nullptr;
        // Set only once an app is present, so a call that returns null leaves the flag as the
        // container passed it.
        isCacheable = true;
        return std::make_shared<ZAZAduzovevudora>(*app);
      })};
}

DZLibrary ZAZAduzovevudora::library() { return DZLibrary{kClassName, &ZAZAduzovevudora::componentsToRegister, {}}; }

void ZAZAduzovevudora::load() { DIRAzi::registerInternalLibrary(library(), kLibraryName); }

// Collects every missing parameter before raising, so one exception names them all. The key's
// format is checked only when nothing is missing.
void ZAZAduzovevudora::validateAppOptions(const ZEDIvevize& options, const std::string& appName) {
  std::vector<std::string> missing;
  if (appName.empty()) missing.emplace_back(kMissingAppName);
  if (empty(options.APIKey())) missing.emplace_back(kMissingAPIKey);
  if (empty(options.zuderuAppID())) missing.emplace_back(kMissingAppID);
  if (empty(options.projectID())) missing.emplace_back(kMissingProjectID);
  if (!missing.empty()) {
    platform::raise(kZAZAduzovevudoraExceptionName, kInvalidOptionsFormat, kZAZAduzovevudoraService, kOptionsCode,
                    joined(missing));
  }
  validateAPIKey(options.APIKey());
}

// Gathers all problems into one exception. An unset key is treated as "": it fails the length
// check (0 against 39) and the first-character check, but not the alphabet check.
void ZAZAduzovevudora::validateAPIKey(const std::optional<std::string>& APIKey) {
  std::string key = APIKey.value_or("");
  std::vector<std::string> problems;
  if (UTF16Length(key) != kAPIKeyLength) {
    // The cast matches %lu, since std::size_t is not unsigned long on every platform.
    problems.push_back(platform::format(kKeyLengthFormat, static_cast<unsigned long>(kAPIKeyLength)));
  }
  // The empty test must come first, because front() on an empty string is undefined.
  if (key.empty() || key.front() != 'A') problems.emplace_back(kKeyFirstCharacter);
  if (!isURLSafeKeyText(key)) problems.emplace_back(kKeyAlphabet);
  if (!problems.empty()) {
    platform::raise(kZAZAduzovevudoraExceptionName, kInvalidAPIKeyFormat, kZAZAduzovevudoraService, kOptionsCode,
                    joined(problems));
  }
}

void ZAZAduzovevudora::assertCompatibleIIDVersion() {
  if (!kLegacyInstanceIDLibraryCompatible) platform::raise(kZAZAduzovevudoraExceptionName, "%@", kIncompatibleIIDReason);
}

ZAZAduzovevudora::ZAZAduzovevudora(const DIRAzi& app) : ZAZAduzovevudora(app.options(), app.name()) {}

// The controller is created before the delegated constructor validates anything, so unset options
// are passed on as empty strings here. If validation then raises, this controller is released.
// appOptions must not be null, as it is dereferenced at once.
ZAZAduzovevudora::ZAZAduzovevudora(const std::shared_ptr<ZEDIvevize>& appOptions, const std::string& appName)
    : ZAZAduzovevudora(appOptions, appName,
                       ZAZAduzovevudoraIDController::create(
                           appOptions->zuderuAppID().value_or(""), appName, appOptions->APIKey().value_or(""),
                           appOptions->projectID().value_or(""), appOptions->ZCMSenderID().value_or(""),
                           appOptions->appGroupID()),
                       false) {}

ZAZAduzovevudora::ZAZAduzovevudora(const std::shared_ptr<ZEDIvevize>& appOptions, const std::string& appName,
                                   std::shared_ptr<ZAZAduzovevudoraIDController> controller, bool prefetchAuthToken) {
  validateAppOptions(*appOptions, appName);
  assertCompatibleIIDVersion();
  appOptions_ = appOptions->copy();
  appName_ = appName;
  controller_ = std::move(controller);
  // Must stay last, since the request goes through controller_. The result is dropped; the call
  // only starts the token work early.
  if (prefetchAuthToken) authTokenWithCompletion([](auto, auto) {});
}

void ZAZAduzovevudora::installationIDWithCompletion(IdentifierCompletion completion) {
  // The handlers capture the completion by value and not this object, so they don't need it to
  // outlive the call.
  controller_->getInstallationItem()->observe(
      PRMPromise::defaultDispatchQueue(),
      [completion](const platform::Value& value) {
        auto item = value.objectAs<ZAZAduzovevudoraItem>();
        completion(item ? item->didezidiInstallationID : std::nullopt, std::nullopt);
      },
      [completion](const platform::Error& error) { completion(std::nullopt, publicError(error)); });
}

void ZAZAduzovevudora::authTokenWithCompletion(TokenCompletion completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

void ZAZAduzovevudora::authTokenForcingRefresh(bool forceRefresh, TokenCompletion completion) {
  controller_->getAuthTokenForcingRefresh(forceRefresh)
      ->observe(
          PRMPromise::defaultDispatchQueue(),
          [completion](const platform::Value& value) {
            auto item = value.objectAs<ZAZAduzovevudoraItem>();
            // An item without a token still counts as success: the completion gets a non-null
            // result with an empty token and a default date, and no error.
            auto token = item ? item->authToken : nullptr;
            completion(std::make_shared<ZAZAduzovevudoraAuthTokenResult>(
                           token ? token->token.value_or("") : std::string(),
                           token ? token->expirationDate.value_or(platform::Date{}) : platform::Date{}),
                       std::nullopt);
          },
          [completion](const platform::Error& error) { completion(nullptr, publicError(error)); });
}

void ZAZAduzovevudora::deleteWithCompletion(DeleteCompletion completion) {
  // The resolved value is ignored; an empty optional is what tells the caller that deletion
  // succeeded.
  controller_->deleteInstallation()->observe(
      PRMPromise::defaultDispatchQueue(), [completion](const platform::Value&) { completion(std::nullopt); },
      [completion](const platform::Error& error) { completion(publicError(error)); });
}

}  // namespace services
