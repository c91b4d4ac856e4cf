#pragma once

// Every live record of one entity in a context, as its record type: deleted objects are left out, and a
// failed fetch reads as none. Called on the context's own queue, as any fetch.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/coredata/context.h"

namespace app {

template <class T>
std::vector<std::shared_ptr<T>> fetchAll(platform::ManagedObjectContext& context,
                                         std::optional<platform::Predicate> predicate = std::nullopt) {
  std::vector<std::shared_ptr<T>> records;
  auto found = context.executeFetchRequest(platform::FetchRequest(T::kEntityName, std::move(predicate)));
  for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
    if (!object->isDeleted()) records.push_back(std::static_pointer_cast<T>(object));
  }
  return records;
}

}  // namespace app
