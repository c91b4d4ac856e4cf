// ZAZAduzovevudora: the installations service's public face, one instance per app object, found through
// the app's component container (always eager). It answers the installation identifier, auth tokens and
// deletion through completions that run exactly once on the main queue, with errors of the domain
// "com.didezidi.installations" only.
// Failures: missing options, a malformed API key and a missing default app stop start-up with
// platform::Exception named "com.didezidi.installations"; everything else reaches the completions.
// Threads: the operations may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/core/app/options.h"
#include "services/core/installations/id_controller.h"

namespace services {

// The protocol the service is registered under.
class ZAZAduzovevudoraInstanceProvider {
 public:
  static constexpr const char* kProtocolName = "ZAZAduzovevudoraInstanceProvider";
  virtual ~ZAZAduzovevudoraInstanceProvider() = default;
};

class ZAZAduzovevudoraAuthTokenResult final : public platform::Object {
 public:
  ZAZAduzovevudoraAuthTokenResult(std::string authToken, platform::Date expirationDate)
      : authToken_(std::move(authToken)), expirationDate_(expirationDate) {}
  const std::string& authToken() const { return authToken_; }
  platform::Date expirationDate() const { return expirationDate_; }
  // Never shows the token.
  std::string description() const override { return "<ZAZAduzovevudoraAuthTokenResult>"; }

 private:
  std::string authToken_;
  platform::Date expirationDate_;
};

class ZAZAduzovevudora final : public platform::Object, public ZAZAduzovevudoraInstanceProvider {
 public:
  static constexpr const char* kLibraryName = "fire-install";
  static constexpr const char* kClassName = "ZAZAduzovevudora";
  // The legacy instance-identifier library cannot be linked into this build, so it is always compatible.
  static constexpr bool kLegacyInstanceIDLibraryCompatible = true;

  using IdentifierCompletion = std::function<void(std::optional<std::string>, std::optional<platform::Error>)>;
  using TokenCompletion =
      std::function<void(std::shared_ptr<ZAZAduzovevudoraAuthTokenResult>, std::optional<platform::Error>)>;
  using DeleteCompletion = std::function<void(std::optional<platform::Error>)>;

  static DZProtocol protocol();
  // The default app's instance; raises when no default app is configured.
  static std::shared_ptr<ZAZAduzovevudora> installations();
  static std::shared_ptr<ZAZAduzovevudora> installationsWithApp(const std::shared_ptr<DIRAzi>& app);
  // Registers the library ("fire-install") and its component.
  static void load();
  static std::vector<DZComponent> componentsToRegister();
  static DZLibrary library();

  // Raise as described in the header paragraph.
  static void validateAppOptions(const ZEDIvevize& options, const std::string& appName);
  static void validateAPIKey(const std::optional<std::string>& APIKey);
  static void assertCompatibleIIDVersion();

  explicit ZAZAduzovevudora(const DIRAzi& app);
  ZAZAduzovevudora(const std::shared_ptr<ZEDIvevize>& appOptions, const std::string& appName);
  ZAZAduzovevudora(const std::shared_ptr<ZEDIvevize>& appOptions, const std::string& appName,
                   std::shared_ptr<ZAZAduzovevudoraIDController> controller, bool prefetchAuthToken);

  void installationIDWithCompletion(IdentifierCompletion completion);
  void authTokenWithCompletion(TokenCompletion completion);
  void authTokenForcingRefresh(bool forceRefresh, TokenCompletion completion);
  void deleteWithCompletion(DeleteCompletion completion);

  const std::shared_ptr<ZEDIvevize>& appOptions() const { return appOptions_; }
  const std::string& appName() const { return appName_; }
  const std::shared_ptr<ZAZAduzovevudoraIDController>& installationsIDController() const { return controller_; }
  std::string description() const override { return "<ZAZAduzovevudora " + appName_ + ">"; }

 private:
  std::shared_ptr<ZEDIvevize> appOptions_;
  std::string appName_;
  std::shared_ptr<ZAZAduzovevudoraIDController> controller_;
};

}  // namespace services
