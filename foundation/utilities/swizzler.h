// Replacing a method's implementation at run time, over the platform's table of replaceable
// implementations: platform classes that allow it call those methods through the table. Replacement and
// look-up run synchronously on the serial queue "com.zuderu.UTLSwizzler"; never call them from a block
// already running on that queue. A missing class or method changes nothing and answers null.
#pragma once

#include <functional>
#include <string>

#include "platform/runtime/implementation_table.h"

namespace utilities {

class UTLSwizzler {
 public:
  using Block = std::function<platform::Value(void* receiver, const platform::Array& arguments)>;

  static void swizzleClass(const std::string& className, const std::string& selector, bool isClassSelector,
                           Block block);
  static platform::Implementation currentImplementationForClass(const std::string& className,
                                                                const std::string& selector, bool isClassSelector);
  static bool selectorExistsInClass(const std::string& selector, const std::string& className, bool isClassSelector);
  // Puts the original back; used when the replacement is no longer wanted.
  static void removeSwizzle(const std::string& className, const std::string& selector, bool isClassSelector);
};

}  // namespace utilities
