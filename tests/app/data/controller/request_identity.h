// The user and installation identifier a request builder speaks for, given by the test.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/data/records/pl_user.h"
#include "app/data/wire/request_builder.h"

namespace apptest {

class RequestIdentity final : public app::RequestUserSource, public app::InstallationIDSource {
 public:
  RequestIdentity(std::function<std::shared_ptr<app::PLUser>()> user, std::optional<std::string> installation)
      : user_(std::move(user)), installation_(std::move(installation)) {}

  std::shared_ptr<app::PLUser> getUser() override { return user_(); }
  std::optional<std::string> instanceId() const override { return installation_; }

 private:
  std::function<std::shared_ptr<app::PLUser>()> user_;
  std::optional<std::string> installation_;
};

}  // namespace apptest
