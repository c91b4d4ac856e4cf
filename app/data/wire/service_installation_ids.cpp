/*
 * Adapts the installation service to the provider interface: the caller's completion is handed
 * straight on, with no caching or error handling in between.
 */
#include "app/data/wire/service_installation_ids.h"

#include <utility>

#include "services/core/installations/installations.h"

namespace app {

ServiceInstallationIDs::ServiceInstallationIDs(std::shared_ptr<services::ZAZAduzovevudora> installations)
    : installations_(std::move(installations)) {}

void ServiceInstallationIDs::installationIDWithCompletion(Completion completion) {
  installations_->installationIDWithCompletion(std::move(completion));
}

}  // namespace app
