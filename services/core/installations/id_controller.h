// The life of one app's installation: find the stored one or make one (migrating the default app's
// legacy identifier when both it and its default token exist), save it, register it, keep a valid auth
// token, replace it when the server no longer knows it, and delete it. Every step is a promise; four
// single-operation caches make concurrent requests of one kind share one run, and the backoff spaces
// requests after failures.
// Regeneration follows only a failure of the token refresh step (401/404), at most once per call; a
// registration refused with 401/404 rejects the call with the HTTP error.
// Threads: operations may be called from any thread; every step runs on the promise library's default
// queue (the main queue). Each cache holds its own mutex; no code holds two of them at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "platform/foundation/thread_annotations.h"
#include "services/core/installations/api_service.h"
#include "services/core/installations/backoff.h"
#include "services/core/installations/item.h"
#include "services/core/installations/store.h"

namespace services {

inline constexpr const char* kDZInstallationIDDidChangeNotification = "DZInstallationIDDidChangeNotification";

class ZAZAduzovevudoraSingleOperationPromiseCache {
 public:
  using Handler = std::function<std::shared_ptr<promises::PRMPromise>()>;
  // Raises "NSInvalidArgumentException" without a handler.
  explicit ZAZAduzovevudoraSingleOperationPromiseCache(Handler newOperationHandler);

  std::shared_ptr<promises::PRMPromise> getExistingPendingOrCreateNewPromise();
  std::shared_ptr<promises::PRMPromise> getExistingPendingPromise();

 private:
  struct State {
    platform::Mutex mutex;
    std::shared_ptr<promises::PRMPromise> pendingPromise PL_GUARDED_BY(mutex);
  };
  const Handler newOperationHandler_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ZAZAduzovevudoraIDController : public std::enable_shared_from_this<ZAZAduzovevudoraIDController> {
 public:
  static constexpr const char* kKeychainService = "com.didezidi.ZAZAduzovevudora.installations";
  static constexpr double kTokenReuseMargin = 3600;

  static std::shared_ptr<ZAZAduzovevudoraIDController> create(const std::string& zuderuAppID, const std::string& appName,
                                                              const std::string& APIKey, const std::string& projectID,
                                                              const std::string& ZCMSenderID,
                                                              const std::optional<std::string>& accessGroup);
  static std::shared_ptr<ZAZAduzovevudoraIDController> create(
      std::string appID, std::string appName, std::shared_ptr<ZAZAduzovevudoraStore> installationsStore,
      std::shared_ptr<ZAZAduzovevudoraAPIService> APIService, std::shared_ptr<ZAZAduzovevudoraIIDStore> IIDStore,
      std::shared_ptr<ZAZAduzovevudoraIIDTokenStore> IIDTokenStore,
      std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol> backoffController);
  static std::string keychainServiceWithAppID(const std::string&) { return kKeychainService; }

  // Each resolves to a ZAZAduzovevudoraItem.
  std::shared_ptr<promises::PRMPromise> getInstallationItem();
  std::shared_ptr<promises::PRMPromise> getAuthTokenForcingRefresh(bool forceRefresh);
  std::shared_ptr<promises::PRMPromise> deleteInstallation();

  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }
  bool isDefaultApp() const;
  const std::shared_ptr<ZAZAduzovevudoraStore>& installationsStore() const { return installationsStore_; }
  const std::shared_ptr<ZAZAduzovevudoraAPIService>& APIService() const { return APIService_; }
  const std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol>& backoffController() const { return backoff_; }

  // Private to the class; public only for make_shared.
  ZAZAduzovevudoraIDController(std::string appID, std::string appName,
                               std::shared_ptr<ZAZAduzovevudoraStore> installationsStore,
                               std::shared_ptr<ZAZAduzovevudoraAPIService> APIService,
                               std::shared_ptr<ZAZAduzovevudoraIIDStore> IIDStore,
                               std::shared_ptr<ZAZAduzovevudoraIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol> backoffController);

 private:
  void makeCaches();
  std::shared_ptr<promises::PRMPromise> createGetInstallationItemPromise();
  std::shared_ptr<promises::PRMPromise> getStoredInstallation();
  std::shared_ptr<promises::PRMPromise> createAndSaveFID();
  std::shared_ptr<promises::PRMPromise> migrateOrGenerateInstallation();
  std::shared_ptr<ZAZAduzovevudoraItem> createInstallationWithFID(const std::string& FID,
                                                                  const std::optional<std::string>& IIDDefaultToken) const;
  std::shared_ptr<promises::PRMPromise> installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                     bool mayRegenerate);
  std::shared_ptr<promises::PRMPromise> registerInstallationIfNeeded(const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> refreshAuthTokenForInstallation(
      const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> regenerateFIDOnRefreshTokenError(const platform::Error& error);
  std::shared_ptr<promises::PRMPromise> createDeleteInstallationPromise();
  std::shared_ptr<promises::PRMPromise> mostRecentInstallationOperation();
  std::shared_ptr<promises::PRMPromise> sendDeleteInstallationRequestIfNeeded(
      const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> deleteInstallationLocally(const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  void updateBackoffWithSuccess(bool success, const std::optional<platform::Error>& APIError);
  void postFIDDidChangeNotification() const;

  const std::string appID_;
  const std::string appName_;
  const std::shared_ptr<ZAZAduzovevudoraStore> installationsStore_;
  const std::shared_ptr<ZAZAduzovevudoraAPIService> APIService_;
  const std::shared_ptr<ZAZAduzovevudoraIIDStore> IIDStore_;
  const std::shared_ptr<ZAZAduzovevudoraIIDTokenStore> IIDTokenStore_;
  const std::shared_ptr<ZAZAduzovevudoraBackoffControllerProtocol> backoff_;
  std::unique_ptr<ZAZAduzovevudoraSingleOperationPromiseCache> getInstallationPromiseCache_;
  std::unique_ptr<ZAZAduzovevudoraSingleOperationPromiseCache> authTokenPromiseCache_;
  std::unique_ptr<ZAZAduzovevudoraSingleOperationPromiseCache> authTokenForcingRefreshPromiseCache_;
  std::unique_ptr<ZAZAduzovevudoraSingleOperationPromiseCache> deleteInstallationPromiseCache_;
};

}  // namespace services
