// The app-services core's installation service as the catalogue's source of the installation identifier
// ("X-INSTALL"). The launch builds one over `ZAZAduzovevudora::installations()` once the core is
// configured and hands it to the data controller. Main thread; the service answers on the main queue.
#pragma once

#include <memory>

#include "app/data/wire/installation_ids.h"

namespace services {
class ZAZAduzovevudora;
}  // namespace services

namespace app {

class ServiceInstallationIDs final : public InstallationIDProvider {
 public:
  explicit ServiceInstallationIDs(std::shared_ptr<services::ZAZAduzovevudora> installations);

  void installationIDWithCompletion(Completion completion) override;

 private:
  std::shared_ptr<services::ZAZAduzovevudora> installations_;
};

}  // namespace app
