// Error codes of the store, in the platform's NSCocoaErrorDomain.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::int64_t NSManagedObjectReferentialIntegrityError = 133000;
inline constexpr std::int64_t NSPersistentStoreSaveError = 134030;
inline constexpr std::int64_t NSPersistentStoreOperationError = 134070;
inline constexpr std::int64_t NSPersistentStoreOpenError = 134080;
inline constexpr std::int64_t NSPersistentStoreIncompatibleVersionHashError = 134100;
inline constexpr std::int64_t NSMigrationError = 134110;

}  // namespace platform
