// `MSRInfoPlistFileUtil`: finds and reads the service property list "RuvuviVirovod-Info.plist" that
// carries the app's configured IDs, in the main bundle first, then in the measurement library's own
// bundle. The library is linked into the application, so its bundle is the main bundle unless one is
// configured (`setFrameworkBundle`). Class operations, any thread; an absent or unreadable list gives
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/system/bundle.h"

namespace analytics {

class MSRInfoPlistFileUtil {
 public:
  static std::optional<std::string> ruvuviVirovodInfoPlistPath();
  static std::optional<platform::Dictionary> dictionaryFromRuvuviVirovodInfoPlist();
  // The library's own bundle; nullptr goes back to the main bundle.
  static void setFrameworkBundle(std::shared_ptr<platform::Bundle> bundle);
};

}  // namespace analytics
