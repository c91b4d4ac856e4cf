/*
 * Keeps one app's installation identifier and auth token usable: it loads or creates the item,
 * registers it, refreshes its token and deletes it. Getting the item, getting a token and deleting
 * each run through a single-operation cache, so concurrent callers share one promise. The token
 * path starts from the item, registers it if needed, refreshes the token if it is forced or close
 * to expiry, and may replace the installation once after a refused refresh. Server answers feed
 * the backoff controller, which gates registration and refresh but not deletion. Controllers have
 * to be made with create, which also builds the caches.
 */
#include "services/core/installations/id_controller.h"

#include "platform/dispatch/clock.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "services/core/app/app.h"
#include "services/core/app/logger.h"
#include "services/core/installations/errors.h"

using promises::PRMPromise;
using utilities::UTLKeychainStorage;

namespace services {
namespace {

constexpr const char* kNoHandlerReason = "`newOperationHandler` must not be `nil`.";
constexpr const char* kGetCode = "I-FIS002000";
constexpr const char* kGetFormat = "%s, appName: %@";
constexpr const char* kGetFunction = "-[ZAZAduzovevudoraIDController createGetInstallationItemPromise]";
constexpr const char* kTokenCode = "I-FIS002001";
constexpr const char* kTokenFormat =
    "-[ZAZAduzovevudoraIDController installationWithValidAuthTokenForcingRefresh:%@], appName: %@";
constexpr const char* kDeleteCode = "I-FIS002002";
constexpr const char* kDeleteFunction = "-[ZAZAduzovevudoraIDController createDeleteInstallationPromise]";
constexpr const char* kConfigHintCode = "I-FIS002003";
constexpr const char* kConfigHintFormat =
    "Didezidi Installation registration failed for app with name: %@, error:\n%@\nPlease make sure you use valid "
    "RuvuviVirovod-Info.plist";
constexpr const char* kInvalidStoredCode = "I-FIS002004";
constexpr const char* kInvalidStoredFormat = "Stored installation validation error: %@";

using ItemPtr = std::shared_ptr<ZAZAduzovevudoraItem>;

ItemPtr itemOf(const platform::Value& value) { return value.objectAs<ZAZAduzovevudoraItem>(); }

// Empty when the failure carries no server answer, as with a backoff refusal or a keychain error.
// Callers treat that differently from any status.
std::optional<int> HTTPStatusOf(const platform::Error& error) {
  auto http = ZAZAduzovevudoraHTTPError::fromError(error);
  if (!http) return std::nullopt;
  return http->HTTPResponse().statusCode();
}

}  // namespace

// ---- single-operation cache ----

ZAZAduzovevudoraSingleOperationPromiseCache::ZAZAduzovevudoraSingleOperationPromiseCache(Handler newOperationHandler)
    : newOperationHandler_(std::move(newOperationHandler)) {
  // Raised at construction, so that a missing handler does not surface only at the first request.
  if (!newOperationHandler_) platform::raise(kInvalidArgumentException, "%@", kNoHandlerReason);
}

// The handler runs with the mutex held, so two callers cannot both start an operation. The handler
// must therefore not ask this same cache for a promise while it runs; work it chains for later
// may.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraSingleOperationPromiseCache::getExistingPendingOrCreateNewPromise() {
  platform::MutexLock lock(state_->mutex);
  if (state_->pendingPromise) return state_->pendingPromise;
  auto promise = newOperationHandler_();
  state_->pendingPromise = promise;
  // The observers hold the state weakly: a cache destroyed before its promise settles is neither
  // kept alive nor touched.
  std::weak_ptr<State> weakState = state_;
  auto clear = [weakState] {
    if (auto state = weakState.lock()) {
      platform::MutexLock clearLock(state->mutex);
      state->pendingPromise = nullptr;
    }
  };
  // Success and failure both clear the slot, so a failed operation is started anew by the next
  // call instead of its old error being handed out again.
  promise->observe(PRMPromise::defaultDispatchQueue(), [clear](const platform::Value&) { clear(); },
                   [clear](const platform::Error&) { clear(); });
  return promise;
}

// Null when nothing is pending; unlike the method above it starts no work.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraSingleOperationPromiseCache::getExistingPendingPromise() {
  platform::MutexLock lock(state_->mutex);
  return state_->pendingPromise;
}

// ---- controller ----

std::shared_ptr<ZAZAduzovevudoraIDController> ZAZAduzovevudoraIDController::create(
    const std::string& zuderuAppID, const std::string& appName, const std::string& APIKey,
    const std::string& projectID, const std::string& ZCMSenderID, const std::optional<std::string>& accessGroup) {
  auto secureStorage = std::make_shared<UTLKeychainStorage>(keychainServiceWithAppID(zuderuAppID));
  return create(zuderuAppID, appName, std::make_shared<ZAZAduzovevudoraStore>(secureStorage, accessGroup),
                std::make_shared<ZAZAduzovevudoraAPIService>(APIKey, projectID),
                std::make_shared<ZAZAduzovevudoraIIDStore>(), std::make_shared<ZAZAduzovevudoraIIDTokenStore>(ZCMSenderID),
                std::make_shared<ZAZAduzovevudoraBackoffController>());
}

std::shared_ptr<ZAZAduzovevudoraIDController> ZAZAduzovevudoraIDController::create(
    std::string appID, std::string appName, std::shared_ptr<ZAZAduzovevudoraStore> installationsStore,
    std::shared_ptr<ZAZAduzovevudoraAPIService> APIService, std::shared_ptr<ZAZAduzovevudoraIIDStore> IIDStore,
    std::shared_ptr<ZAZAduzovevudoraIIDTokenStore> IIDTokenStore,
    std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol> backoffController) {
  auto controller = std::make_shared<ZAZAduzovevudoraIDController>(
      std::move(appID), std::move(appName), std::move(installationsStore), std::move(APIService), std::move(IIDStore),
      std::move(IIDTokenStore), std::move(backoffController));
  // Must follow make_shared: weak_from_this is empty inside the constructor, and every handler
  // would then report the controller as gone.
  controller->makeCaches();
  return controller;
}

ZAZAduzovevudoraIDController::ZAZAduzovevudoraIDController(
    std::string appID, std::string appName, std::shared_ptr<ZAZAduzovevudoraStore> installationsStore,
    std::shared_ptr<ZAZAduzovevudoraAPIService> APIService, std::shared_ptr<ZAZAduzovevudoraIIDStore> IIDStore,
    std::shared_ptr<ZAZAduzovevudoraIIDTokenStore> IIDTokenStore,
    std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol> backoffController)
    : appID_(std::move(appID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(installationsStore)),
      APIService_(std::move(APIService)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      backoff_(std::move(backoffController)) {}

void ZAZAduzovevudoraIDController::makeCaches() {
  // The controller owns the caches, so a strong capture in their handlers would form a cycle and
  // neither would be freed.
  std::weak_ptr<ZAZAduzovevudoraIDController> weak = weak_from_this();
  auto gone = [] {
    return ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(
        ZAZAduzovevudoraErrorCodeUnknown, std::string("The installations controller is gone."), nullptr));
  };
  getInstallationPromiseCache_ = std::make_unique<ZAZAduzovevudoraSingleOperationPromiseCache>([weak, gone] {
    auto self = weak.lock();
    return self ? self->createGetInstallationItemPromise() : gone();
  });
  authTokenPromiseCache_ = std::make_unique<ZAZAduzovevudoraSingleOperationPromiseCache>([weak, gone] {
    auto self = weak.lock();
    return self ? self->installationWithValidAuthTokenForcingRefresh(false, true) : gone();
  });
  // Forced refreshes have a cache of their own. Sharing the one above could answer a forced
  // request with an operation that merely reuses the stored token.
  authTokenForcingRefreshPromiseCache_ = std::make_unique<ZAZAduzovevudoraSingleOperationPromiseCache>([weak, gone] {
    auto self = weak.lock();
    return self ? self->installationWithValidAuthTokenForcingRefresh(true, true) : gone();
  });
  deleteInstallationPromiseCache_ = std::make_unique<ZAZAduzovevudoraSingleOperationPromiseCache>([weak, gone] {
    auto self = weak.lock();
    return self ? self->createDeleteInstallationPromise() : gone();
  });
}

bool ZAZAduzovevudoraIDController::isDefaultApp() const { return appName_ == kDIRAziDefaultAppName; }

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::getInstallationItem() {
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::createGetInstallationItemPromise() {
  DZLogDebugMessage(kZAZAduzovevudoraService, kGetCode, kGetFormat, kGetFunction, appName_);
  auto self = shared_from_this();
  // Any failure to load, be it a missing, unreadable or invalid item, leads to a new one, and the
  // caller gets it only after it has been saved.
  auto promise = getStoredInstallation()->recover(
      [self](const platform::Error&) { return platform::Value(self->createAndSaveFID()); });
  // Registration and the first token follow in the background; their outcome is not awaited here.
  promise->then([self](const platform::Value& item) {
    (void)self->getAuthTokenForcingRefresh(false);
    return item;
  });
  // Returns the promise from before the background step, so callers get the identifier without
  // waiting for the network and a failed registration does not reject it. The background token
  // request asks for the item again, but the caches let it join an operation still pending.
  return promise;
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::getStoredInstallation() {
  return installationsStore_->installationForAppID(appID_, appName_)->then([](const platform::Value& value) {
    platform::Error error;
    auto item = itemOf(value);
    if (!item || !item->isValid(&error)) {
      DZLogWarningMessage(kZAZAduzovevudoraService, kInvalidStoredCode, kInvalidStoredFormat,
                          error.localizedDescription());
      // An error returned as the value rejects the promise, which sends
      // createGetInstallationItemPromise into its recovery.
      return platform::Value(error);
    }
    return value;
  });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::createAndSaveFID() {
  auto self = shared_from_this();
  // The item is saved before the notification is posted, so an observer that reads it back finds
  // the new identifier. If saving fails, nothing is posted and the promise rejects.
  return migrateOrGenerateInstallation()
      ->then([self](const platform::Value& value) {
        auto item = itemOf(value);
        return platform::Value(
            self->installationsStore_->saveInstallation(item)->then([value](const platform::Value&) { return value; }));
      })
      ->then([self](const platform::Value& value) {
        self->postFIDDidChangeNotification();
        return value;
      });
}

std::shared_ptr<ZAZAduzovevudoraItem> ZAZAduzovevudoraIDController::createInstallationWithFID(
    const std::string& FID, const std::optional<std::string>& IIDDefaultToken) const {
  auto item = std::make_shared<ZAZAduzovevudoraItem>(appID_, appName_);
  item->didezidiInstallationID = FID;
  item->IIDDefaultToken = IIDDefaultToken;
  // The unregistered status is what later makes registerInstallationIfNeeded send this item to the
  // server.
  item->registrationStatus = ZAZAduzovevudoraStatusUnregistered;
  return item;
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::migrateOrGenerateInstallation() {
  auto self = shared_from_this();
  // Existing IID data is adopted for the default app alone; other apps get a generated identifier.
  if (!isDefaultApp()) {
    return PRMPromise::resolvedWith(
        platform::Value(createInstallationWithFID(ZAZAduzovevudoraItem::generateFID(), std::nullopt)));
  }
  // Both lookups have to succeed. If the IID is found but its token is not, the recovery below
  // drops the IID too and generates a new identifier without a token.
  return PRMPromise::all(platform::Array{platform::Value(IIDStore_->existingIID()),
                                         platform::Value(IIDTokenStore_->existingIIDDefaultToken())})
      ->then([self](const platform::Value& both) {
        const auto& values = both.asArray();
        // Results come in the order of the array above: 0 is the IID, 1 its default token.
        return platform::Value(self->createInstallationWithFID(values.at(0).asString(), values.at(1).asString()));
      })
      ->recover([self](const platform::Error&) {
        return platform::Value(self->createInstallationWithFID(ZAZAduzovevudoraItem::generateFID(), std::nullopt));
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  // An ordinary request joins a forced refresh already under way, since that will deliver a new
  // token anyway, and so saves a second request.
  if (forceRefresh || authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) {
    return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  }
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::installationWithValidAuthTokenForcingRefresh(
    bool forceRefresh, bool mayRegenerate) {
  DZLogDebugMessage(kZAZAduzovevudoraService, kTokenCode, kTokenFormat, static_cast<int>(forceRefresh), appName_);
  auto self = shared_from_this();
  // Only a failed refresh may replace the installation: a refused registration must not loop.
  auto refreshFailed = std::make_shared<bool>(false);
  return getInstallationItem()
      ->then([self](const platform::Value& value) {
        return platform::Value(self->registerInstallationIfNeeded(itemOf(value)));
      })
      ->then([self, forceRefresh, refreshFailed](const platform::Value& value) -> platform::Value {
        auto item = itemOf(value);
        // A missing token or expiration date counts as not fresh. A token with exactly
        // kTokenReuseMargin seconds left is still reused.
        bool fresh = item->authToken && item->authToken->expirationDate &&
                     item->authToken->expirationDate->secondsSince1970 - platform::Clock::current()->now() >=
                         kTokenReuseMargin;
        // A forced call refreshes even when the registration just before it brought a fresh token.
        if (!forceRefresh && fresh) return value;
        // The catch only records that the refresh was the step that failed; the error itself
        // travels on to the recovery below.
        return platform::Value(self->refreshAuthTokenForInstallation(item)->catch_(
            [refreshFailed](const platform::Error&) { *refreshFailed = true; }));
      })
      ->recover([self, refreshFailed, mayRegenerate](const platform::Error& error) -> platform::Value {
        // Failures from loading or registering leave the flag false and reach the caller
        // unchanged, as does a second refresh failure after a regeneration.
        if (!*refreshFailed || !mayRegenerate) return error;
        return platform::Value(self->regenerateFIDOnRefreshTokenError(error));
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::registerInstallationIfNeeded(const ItemPtr& item) {
  // Tested before the backoff, so a registered item passes even while requests are being refused.
  if (item->registrationStatus == ZAZAduzovevudoraStatusRegistered) {
    return PRMPromise::resolvedWith(platform::Value(item));
  }
  if (!backoff_->isNextRequestAllowed()) {
    return ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(ZAZAduzovevudoraErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // Remembered because the server may answer with another identifier, which the success branch has
  // to detect.
  auto sentFID = item->didezidiInstallationID;
  // Two handlers on one chain, not a then followed by a recover: the failure handler sees only
  // errors of the request. If saving fails afterwards, the promise rejects but the recorded
  // success stands.
  return APIService_->registerInstallation(item)->chain(
      PRMPromise::defaultDispatchQueue(),
      [self, sentFID](const platform::Value& value) -> platform::Value {
        self->updateBackoffWithSuccess(true, std::nullopt);
        auto registered = itemOf(value);
        return platform::Value(
            self->installationsStore_->saveInstallation(registered)->then([self, sentFID, value](const platform::Value&) {
              // Posted after saving, and only if the server replaced the identifier; a plain
              // registration changes nothing for observers.
              if (itemOf(value)->didezidiInstallationID != sentFID) self->postFIDDidChangeNotification();
              return value;
            }));
      },
      [self](const platform::Error& error) -> platform::Value {
        self->updateBackoffWithSuccess(false, error);
        auto status = HTTPStatusOf(error);
        // These statuses add a log hint about the app's configuration. The error is still returned
        // below, so the promise stays rejected.
        if (status && (*status == 400 || *status == 403 || *status == 404)) {
          DZLogErrorMessage(kZAZAduzovevudoraService, kConfigHintCode, kConfigHintFormat, self->appName_,
                            error.localizedFailureReason());
        }
        return error;
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::refreshAuthTokenForInstallation(const ItemPtr& item) {
  // Registration and refresh share one backoff, so a failed registration holds back token requests
  // as well, and the reverse.
  if (!backoff_->isNextRequestAllowed()) {
    return ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(ZAZAduzovevudoraErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return APIService_->refreshAuthTokenForInstallation(item)
      ->then([self](const platform::Value& value) {
        self->updateBackoffWithSuccess(true, std::nullopt);
        return platform::Value(
            self->installationsStore_->saveInstallation(itemOf(value))->then([value](const platform::Value&) {
              return value;
            }));
      })
      ->recover([self](const platform::Error& error) -> platform::Value {
        // This also receives failures to save, but they carry no HTTP status, so
        // updateBackoffWithSuccess ignores them and the success recorded above remains.
        self->updateBackoffWithSuccess(false, error);
        return error;
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::regenerateFIDOnRefreshTokenError(const platform::Error& error) {
  auto status = HTTPStatusOf(error);
  // Only 401 and 404 lead to a new installation. With a 500 or a lost connection the stored
  // identifier is kept and the original error is returned.
  if (!status || (*status != 401 && *status != 404)) {
    return ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(error);
  }
  auto self = shared_from_this();
  return getInstallationItem()
      ->then([self](const platform::Value& value) {
        // Removing the local item first makes the next load fail, and that failure is what creates
        // a new identifier.
        return platform::Value(self->deleteInstallationLocally(itemOf(value)));
      })
      ->then([self](const platform::Value&) {
        // Called directly, not through the token caches: their pending promise is the operation
        // now running, which would wait for itself. The second argument forbids another
        // regeneration, so a repeated 401 ends at the caller.
        return platform::Value(self->installationWithValidAuthTokenForcingRefresh(false, false));
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::deleteInstallation() {
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// Deletion waits for the pending operation, looking at forced refreshes first, then ordinary token
// requests, then loading. Otherwise a registration finishing late could save the item again after
// its removal. If that operation fails, so does the deletion.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::mostRecentInstallationOperation() {
  for (auto* cache : {authTokenForcingRefreshPromiseCache_.get(), authTokenPromiseCache_.get(),
                      getInstallationPromiseCache_.get()}) {
    if (auto pending = cache->getExistingPendingPromise()) return pending;
  }
  // Reads the store directly, because getInstallationItem would create an installation just to
  // delete it.
  return getStoredInstallation();
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::createDeleteInstallationPromise() {
  DZLogDebugMessage(kZAZAduzovevudoraService, kDeleteCode, kGetFormat, kDeleteFunction, appName_);
  auto self = shared_from_this();
  // The server is asked first. If that fails, the local item stays, so a later call can try again
  // with the same identifier and token.
  return mostRecentInstallationOperation()
      ->then([self](const platform::Value& value) {
        return platform::Value(self->sendDeleteInstallationRequestIfNeeded(itemOf(value)));
      })
      ->then([self](const platform::Value& value) {
        return platform::Value(self->deleteInstallationLocally(itemOf(value)));
      });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::sendDeleteInstallationRequestIfNeeded(const ItemPtr& item) {
  // An item the server has not registered needs no request and goes straight on to local removal.
  if (item->registrationStatus <= ZAZAduzovevudoraStatusUnregistered) {
    return PRMPromise::resolvedWith(platform::Value(item));
  }
  return APIService_->deleteInstallation(item)->recover([item](const platform::Error& error) -> platform::Value {
    // The server no longer has it: that is what deleting wanted.
    if (ZAZAduzovevudoraErrorUtil::isAPIError(error, 404)) return platform::Value(item);
    return error;
  });
}

std::shared_ptr<PRMPromise> ZAZAduzovevudoraIDController::deleteInstallationLocally(const ItemPtr& item) {
  auto self = shared_from_this();
  return installationsStore_->removeInstallationForAppID(item->appID(), item->didezidiAppName())
      ->then([self](const platform::Value&) -> platform::Value {
        if (!self->isDefaultApp()) return platform::Value::null();
        // The IID has to go too: migrateOrGenerateInstallation would otherwise adopt it again as
        // the identifier of the next installation.
        return platform::Value(self->IIDStore_->deleteExistingIID());
      })
      ->then([self, item](const platform::Value&) {
        // Posted once both removals have succeeded; if either fails, this step is skipped and the
        // promise rejects.
        self->postFIDDidChangeNotification();
        return platform::Value(item);
      });
}

void ZAZAduzovevudoraIDController::updateBackoffWithSuccess(bool success, const std::optional<platform::Error>& APIError) {
  if (success) {
    // A success has a wait of 0 and breaks the run of failures, so the next failure counts from 1
    // again.
    backoff_->registerEvent(ZAZAduzovevudoraBackoffEventSuccess);
    return;
  }
  if (!APIError) return;
  auto status = HTTPStatusOf(*APIError);
  if (!status) return;  // transport, parsing and keychain failures do not back off
  // These two count as unrecoverable and block registration and refresh for 86400 s, a day.
  if (*status == 400 || *status == 403) {
    backoff_->registerEvent(ZAZAduzovevudoraBackoffEventUnrecoverableFailure);
  } else if (*status == 401 || *status == 404) {
    // No event is registered, so the installation that replaces a refused one can be registered at
    // once instead of waiting.
    return;
  } else {
    // Covers the remaining statuses, such as 429 or 500: the first waits 2 s plus jitter, a second
    // in a row 4 s plus jitter.
    backoff_->registerEvent(ZAZAduzovevudoraBackoffEventRecoverableFailure);
  }
}

void ZAZAduzovevudoraIDController::postFIDDidChangeNotification() const {
  // The sender is null, so observers tell apps apart by the app name, stored in the user
  // information under the notification's own name.
  platform::Notification notification{kDZInstallationIDDidChangeNotification, nullptr,
                                      platform::Dictionary{{kDZInstallationIDDidChangeNotification, appName_}}};
  platform::NotificationCenter::defaultCenter().post(notification);
}

}  // namespace services
