// What the data controller needs of the installation service: the installation identifier it sends to
// the catalogue server as "X-INSTALL". The service of the app-services core answers through this; tests
// give their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace app {

class InstallationIDProvider {
 public:
  using Completion =
      std::function<void(std::optional<std::string> identifier, std::optional<platform::Error> error)>;

  virtual ~InstallationIDProvider() = default;

  // Calls `completion` once, on the main queue: the identifier and no error, or no identifier and an
  // error of the installations domain.
  virtual void installationIDWithCompletion(Completion completion) = 0;
};

}  // namespace app
