// Generic-password items of the platform keychain, read, written and deleted by query. Failures are
// errors of the domain "com.utl.keychain.ErrorDomain" naming the keychain call and its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/keychain/keychain.h"

namespace utilities {

inline constexpr std::string_view UTLKeychainErrorDomain = "com.utl.keychain.ErrorDomain";

class UTLKeychainUtils {
 public:
  // The item's data; none with no error when there is no item; none with an error on failure.
  static std::optional<platform::Data> getItemWithQuery(const platform::KeychainAttributes& query,
                                                        std::optional<platform::Error>* error);
  // Updates the data of the item the query finds, or adds one (accessible after first unlock, this
  // device only).
  static bool setItem(const platform::Data& item, const platform::KeychainAttributes& query,
                      std::optional<platform::Error>* error);
  // Success also when there is no such item.
  static bool removeItemWithQuery(const platform::KeychainAttributes& query, std::optional<platform::Error>* error);
  static platform::Error keychainErrorWithFunction(std::string_view function, std::int32_t status);
};

}  // namespace utilities
