// Event-editing programs as messages: reading a `RuntimeEntity` node with the defaults of absent
// values, and the node checks whose failures are the script runtime's errors 12 (no or unknown type)
// and 14 (a statement without a function name). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/message.h"
#include "platform/foundation/error.h"

namespace analytics {

inline constexpr const char* kMSRPixieErrorDomain = "com.zuderu.vov.measurement.pixie.ErrorDomain";
inline constexpr std::int64_t kMSRPixieErrorUnknownType = 12;
inline constexpr std::int64_t kMSRPixieErrorNoFunctionName = 14;

// RuntimeEntity field IDs and node types.
inline constexpr int kMSRPBEntityType = 0, kMSRPBEntityValue = 1, kMSRPBEntityFunctionName = 2,
                     kMSRPBEntityString = 3, kMSRPBEntityBoolean = 4, kMSRPBEntityNumber = 5;
enum class MSRPBEntityType : std::int32_t { String = 1, Number = 2, Boolean = 3, Statement = 4 };

// A node read from its message: a string (absent: ""), a number (absent: NaN), a boolean (absent:
// false) or a statement with its converted arguments.
struct MSRPBEntityNode {
  MSRPBEntityType type = MSRPBEntityType::String;
  std::string stringValue;
  double numberValue = 0;
  bool booleanValue = false;
  std::string functionName;
  std::vector<MSRPBEntityNode> arguments;
};

// The node and its arguments, depth first; the first failing node stops the conversion with its error.
[[nodiscard]] std::optional<MSRPBEntityNode> MSRPBConvertEntity(const MSRPBRuntimeEntity& entity,
                                                                platform::Error* error);

// Program field IDs; the activities and rule lists of a program.
inline constexpr int kMSRPBProgramInstructions = 0, kMSRPBProgramActivities = 1;
inline constexpr int kMSRPBActivitiesList = 0;
inline constexpr int kMSRPBActivityName = 0, kMSRPBActivityData = 1;

std::vector<std::shared_ptr<MSRPBRuntimeEntity>> MSRPBProgramInstructions(const MSRPBProgram& program);
// Empty when the program carries no activities.
std::vector<std::shared_ptr<MSRPBOgtActivity>> MSRPBProgramActivities(const MSRPBProgram& program);

}  // namespace analytics
