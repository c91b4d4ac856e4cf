/*
 * Turns program messages into structures that can be walked without the field accessors.
 * MSRPBConvertEntity converts one node by its type and calls itself for the arguments of a
 * statement, so a tree is finished from the leaves up. The first error ends the whole conversion
 * and no partial tree is returned. The two list functions only unwrap repeated message fields into
 * typed pointers.
 */
#include "analytics/messages/program.h"

#include <cmath>

#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

// Gives an empty vector both for a field without elements and for one that cannot be read;
// elements that are not a T are skipped.
template <class T>
std::vector<std::shared_ptr<T>> messagesOf(const MSRPBMessage& msg, int fieldID) {
  std::vector<std::shared_ptr<T>> out;
  if (auto items = MSRPBGetArray<T>(msg, fieldID)) {
    for (const platform::Value& v : *items) {
      if (auto m = v.objectAs<T>()) out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace

// Recursion is bounded: no message deeper than the runtime's nesting limit can exist.
std::optional<MSRPBEntityNode> MSRPBConvertEntity(const MSRPBRuntimeEntity& entity, platform::Error* error) {
  MSRPBEntityNode node;
  // An absent type becomes 0, which no enumerator uses (they run from 1 to 4), so it ends in the
  // default case as an unknown type.
  std::int32_t type = MSRPBHasField(entity, kMSRPBEntityType) ? MSRPBGetInt32(entity, kMSRPBEntityType) : 0;
  switch (type) {
    case static_cast<std::int32_t>(MSRPBEntityType::String):
      node.type = MSRPBEntityType::String;
      node.stringValue = MSRPBGetString(entity, kMSRPBEntityString).value_or("");
      return node;
    case static_cast<std::int32_t>(MSRPBEntityType::Number):
      node.type = MSRPBEntityType::Number;
      node.numberValue =
          MSRPBHasField(entity, kMSRPBEntityNumber) ? MSRPBGetDouble(entity, kMSRPBEntityNumber) : std::nan("");
      return node;
    case static_cast<std::int32_t>(MSRPBEntityType::Boolean):
      node.type = MSRPBEntityType::Boolean;
      node.booleanValue = MSRPBGetBool(entity, kMSRPBEntityBoolean);
      return node;
    case static_cast<std::int32_t>(MSRPBEntityType::Statement): {
      // Checked before the arguments, so a nameless statement reports its own error and not one
      // from below it.
      if (!MSRPBHasField(entity, kMSRPBEntityFunctionName)) {
        if (error) *error = platform::Error(kMSRPixieErrorDomain, kMSRPixieErrorNoFunctionName);
        return std::nullopt;
      }
      node.type = MSRPBEntityType::Statement;
      node.functionName = MSRPBGetString(entity, kMSRPBEntityFunctionName).value_or("");
      for (const auto& argument : messagesOf<MSRPBRuntimeEntity>(entity, kMSRPBEntityValue)) {
        auto converted = MSRPBConvertEntity(*argument, error);
        // `error` was already set by the failing argument. If the second of three arguments fails,
        // the first is discarded and the third is not looked at.
        if (!converted) return std::nullopt;
        node.arguments.push_back(std::move(*converted));
      }
      return node;
    }
    default:
      if (error) *error = platform::Error(kMSRPixieErrorDomain, kMSRPixieErrorUnknownType);
      return std::nullopt;
  }
}

std::vector<std::shared_ptr<MSRPBRuntimeEntity>> MSRPBProgramInstructions(const MSRPBProgram& program) {
  return messagesOf<MSRPBRuntimeEntity>(program, kMSRPBProgramInstructions);
}

// The activities sit one level down, inside a singular submessage that may be absent.
std::vector<std::shared_ptr<MSRPBOgtActivity>> MSRPBProgramActivities(const MSRPBProgram& program) {
  auto activities = MSRPBGetMessage<MSRPBOgtActivities>(program, kMSRPBProgramActivities);
  if (!activities) return {};
  return messagesOf<MSRPBOgtActivity>(*activities, kMSRPBActivitiesList);
}

}  // namespace analytics
