// Secure keyed archiving: archives are read back only as the classes the reader names, and the
// platform's errors are passed on.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace utilities {

class UTLSecureCoding {
 public:
  static platform::Value unarchivedObjectOfClasses(const std::set<std::string>& classes, const platform::Data& data,
                                                   platform::Error* error = nullptr);
  static platform::Value unarchivedObjectOfClass(const std::string& className, const platform::Data& data,
                                                 platform::Error* error = nullptr);
  static std::optional<platform::Data> archivedDataWithRootObject(const platform::Value& object,
                                                                  platform::Error* error = nullptr);
};

}  // namespace utilities
