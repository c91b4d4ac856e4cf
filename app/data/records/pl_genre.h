// A catalogue genre as the server names it: the system name (its key) and the name to show.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace app {

class PLGenre : public platform::Object {
 public:
  const std::optional<std::string>& systemName() const { return systemName_; }
  void setSystemName(std::optional<std::string> v) { systemName_ = std::move(v); }
  const std::optional<std::string>& uiName() const { return uiName_; }
  void setUiName(std::optional<std::string> v) { uiName_ = std::move(v); }

  // Whether the lower-cased name is one of the explicit genres ("erotica", "erotic literature").
  static bool isSystemNameExplicit(const std::optional<std::string>& name);
  bool isExplicit() const { return isSystemNameExplicit(systemName_); }

  std::string description() const override { return systemName_.value_or(""); }

 private:
  std::optional<std::string> systemName_;
  std::optional<std::string> uiName_;
};

}  // namespace app
