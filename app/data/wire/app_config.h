// Settings of the application's build and deployment: where the catalogue server is and the key its
// requests are signed with. They come from "CatalogueConfig.plist" in the application bundle; the
// environment overrides them so that tests and local runs can point at a stand-in server. The signing
// key is a secret: nothing here prints it.
#pragma once

#include <string>

namespace platform {
class Bundle;
}

namespace app {

struct AppConfig {
  static constexpr const char* kConfigResource = "CatalogueConfig";
  static constexpr const char* kServerURLKey = "CatalogueServerURL";
  static constexpr const char* kSigningKeyKey = "CatalogueSigningKey";
  static constexpr const char* kServerURLEnvironment = "PELLORAN_CATALOGUE_URL";
  static constexpr const char* kSigningKeyEnvironment = "PELLORAN_CATALOGUE_KEY";
  static constexpr const char* kAnswerLimitKey = "CatalogueAnswerLimit";
  static constexpr const char* kDeadlineKey = "CatalogueDeadline";
  static constexpr const char* kAnswerLimitEnvironment = "PELLORAN_CATALOGUE_ANSWER_LIMIT";
  static constexpr const char* kDeadlineEnvironment = "PELLORAN_CATALOGUE_DEADLINE";

  static constexpr const char* kDefaultServerURL = "https://catalogue.pelloran.example/";
  static constexpr const char* kDefaultSigningKey = "Mk4TzR8vQp1LwN6cYx3E";
  // The largest catalogue page is a few hundred kilobytes; this is far above any real one.
  static constexpr long long kDefaultAnswerLimit = 8LL * 1024 * 1024;
  static constexpr double kDefaultDeadline = 60;

  // Base address of the catalogue API; endpoints are "api/<name>" below it. Always ends with "/".
  std::string catalogueServerURL = kDefaultServerURL;
  std::string signingKey = kDefaultSigningKey;
  // The largest catalogue answer taken, in bytes, and the overall deadline of one catalogue call, in
  // seconds: a hostile or broken server can neither fill the memory nor hold a call for ever.
  long long answerLimit = kDefaultAnswerLimit;
  double deadline = kDefaultDeadline;

  // The defaults, then the bundle's file (entries that are present), then the environment.
  static AppConfig load(const platform::Bundle& bundle);
};

}  // namespace app
