// Predicates and sort orders applied to records in memory, with the same meaning the store's SQL gives
// them: nil matches only "is nil", numbers compare by value, texts by their UTF-16 code units.
#pragma once

#include "platform/coredata/object_state.h"
#include "platform/coredata/predicate.h"

namespace platform::coredata {

bool evaluate(const Predicate& predicate, const EntityDescription& entity, const ObjectState& state);
// <0, 0 or >0; nil sorts first.
int compareValues(const Value& a, const Value& b);

}  // namespace platform::coredata
