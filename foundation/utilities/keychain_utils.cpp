/*
 * Wraps the keychain calls so that each gives a value or a success flag and, on failure, an error
 * naming the call and its status. A missing item is an ordinary outcome for reading and deleting,
 * and setItem relies on that to choose between update and add.
 */
#include "foundation/utilities/keychain_utils.h"

#include "platform/foundation/format.h"

namespace utilities {

namespace {

constexpr const char* kCopyMatchingFunction = "SecItemCopyMatching";
constexpr const char* kUpdateFunction = "SecItemUpdate";
constexpr const char* kAddFunction = "SecItemAdd";
constexpr const char* kDeleteFunction = "SecItemDelete";
constexpr const char* kFailureReasonFormat = "%@ (%li)";

// Writes the outcome even when it is empty, so an error left in the caller's variable by an
// earlier call is cleared.
void report(std::optional<platform::Error>* error, std::optional<platform::Error> outcome) {
  if (error) *error = std::move(outcome);
}

}  // namespace

std::optional<platform::Data> UTLKeychainUtils::getItemWithQuery(const platform::KeychainAttributes& query,
                                                                 std::optional<platform::Error>* error) {
  platform::KeychainItem item;
  std::int32_t status = platform::Keychain::standard().copyMatching(query, &item);
  if (status == platform::errSecSuccess) {
    report(error, std::nullopt);
    return std::move(item.data);
  }
  report(error, status == platform::errSecItemNotFound
                    ? std::nullopt
                    : std::optional(keychainErrorWithFunction(kCopyMatchingFunction, status)));
  return std::nullopt;
}

bool UTLKeychainUtils::setItem(const platform::Data& item, const platform::KeychainAttributes& query,
                               std::optional<platform::Error>* error) {
  std::optional<platform::Error> readError;
  // The read decides the branch: found means update, missing means add. A failed read stops here,
  // so nothing is written while it is unknown whether the item exists.
  std::optional<platform::Data> existing = getItemWithQuery(query, &readError);
  if (readError) {
    report(error, std::move(readError));
    return false;
  }
  platform::Keychain keychain = platform::Keychain::standard();
  std::int32_t status;
  const char* function;
  if (existing) {
    // The accessibility of an existing item stays as it is.
    status = keychain.update(query, {.data = item});
    function = kUpdateFunction;
  } else {
    // A copy is changed, so the accessibility goes to the new item and not into the caller's
    // query.
    platform::KeychainAttributes attributes = query;
    attributes.accessible = platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    status = keychain.add(attributes, item);
    function = kAddFunction;
  }
  report(error,
         status == platform::errSecSuccess ? std::nullopt : std::optional(keychainErrorWithFunction(function, status)));
  return status == platform::errSecSuccess;
}

bool UTLKeychainUtils::removeItemWithQuery(const platform::KeychainAttributes& query,
                                           std::optional<platform::Error>* error) {
  std::int32_t status = platform::Keychain::standard().remove(query);
  bool removed = status == platform::errSecSuccess || status == platform::errSecItemNotFound;
  report(error, removed ? std::nullopt : std::optional(keychainErrorWithFunction(kDeleteFunction, status)));
  return removed;
}

// The text joins call and status: SecItemUpdate with status -50 gives "SecItemUpdate (-50)". The
// error code itself is always 0, so the status can be read only from the failure reason.
platform::Error UTLKeychainUtils::keychainErrorWithFunction(std::string_view function, std::int32_t status) {
  return platform::Error(UTLKeychainErrorDomain, 0,
                         {{platform::NSLocalizedFailureReasonErrorKey,
                           platform::format(kFailureReasonFormat, function, static_cast<long>(status))}});
}

}  // namespace utilities
