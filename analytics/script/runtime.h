// The event-editing script interpreter: conversion of instruction trees (program messages) into values,
// the opcode table and its evaluators, the runtime with its root and global scopes and its modules
// ("require", "internal.platform"), and conversion between runtime values and platform objects.
// Downloaded programs run checked and bounded: an instruction limit (error 18), evaluation depth (19),
// tree and value nesting (20), text, slot, entry, work and memory bounds (21) and regular-expression
// limits (22), all held in native state (`MSRPRunState`) that no script names.
// Ownership: the runtime owns its scopes and the run state; maps, arrays, functions and scopes made
// while it runs are emptied when it is destroyed (that ends their cycles), so keep the runtime alive
// while using values it made.
// Threads: a runtime is driven by one thread at a time; the registrar is built once and read-only.
// Failures: every operation sets the error out-parameter and returns undefined; nothing throws (memory
// exhaustion inside a run ends the run with error 21, see `MSRPRunGuarded`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/messages/message.h"
#include "analytics/script/modules.h"
#include "analytics/script/value.h"
#include "platform/foundation/value.h"

namespace analytics {

using MSRPHandler = MSRPValue (*)(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error);

// How an evaluator hands arguments to its handlers.
enum class MSRPArgumentMode { Raw, Values, ValuesAfterPairCount };

class MSRPCommandEvaluator {
 public:
  MSRPCommandEvaluator(MSRPArgumentMode mode, std::vector<std::pair<std::string, MSRPHandler>> handlers);
  virtual ~MSRPCommandEvaluator() = default;
  std::vector<std::string> allSupportedCommands() const;
  MSRPHandler handlerFor(const std::string& name) const;
  MSRPValue evaluateCommand(const std::string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                            platform::Error& error) const;
  MSRPValue run(MSRPHandler handler, const MSRPValues& arguments, const MSRPScopePtr& scope,
                platform::Error& error) const;

 private:
  MSRPArgumentMode mode_;
  std::unordered_map<std::string, MSRPHandler> handlers_;
};

// The opcode evaluators, each with its handler table filled once; the registrar holds one of each.
class MSRPBitwiseCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPBitwiseCommandEvaluator();
};
class MSRPComparisonCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPComparisonCommandEvaluator();
};
class MSRPControlCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPControlCommandEvaluator();
};
class MSRPLogicalCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPLogicalCommandEvaluator();
};
class MSRPLoopCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPLoopCommandEvaluator();
};
class MSRPMathCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPMathCommandEvaluator();
};
class MSRPVariableCommandEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPVariableCommandEvaluator();
};

struct MSRPHandlerEntry {
  const MSRPCommandEvaluator* evaluator;
  MSRPHandler handler;
};

class MSRPCommandRegistrar {
 public:
  static MSRPCommandRegistrar& sharedInstance();
  // Null for a name that is not an opcode.
  const MSRPHandlerEntry* resolve(const std::u16string& name) const;
  MSRPValue evaluateStatement(const MSRPValue& value, const MSRPScopePtr& scope, platform::Error& error) const;

 private:
  MSRPCommandRegistrar();
  void registerEvaluator(std::unique_ptr<MSRPCommandEvaluator> evaluator);
  std::vector<std::unique_ptr<MSRPCommandEvaluator>> evaluators_;
  std::unordered_map<std::u16string, MSRPHandlerEntry> commandEvaluators_;
};

// Evaluation entry points shared by the opcodes.
MSRPValue MSRPEvaluateStatement(const MSRPValue& value, const MSRPScopePtr& scope, platform::Error& error);
MSRPValue MSRPExecuteStatements(const MSRPValues& values, const MSRPScopePtr& scope, platform::Error& error);
MSRPValues MSRPEvaluateStatementList(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error);
inline bool MSRPCheckArgumentCount(const MSRPValues& list, std::size_t n, platform::Error& error) {
  if (list.size() == n) return true;
  MSRPSetError(error, kMSRPErrorArgumentCount);
  return false;
}
bool MSRPCheckMinimumArgumentCount(const MSRPValues& list, std::size_t n, platform::Error& error);
bool MSRPCheckMaximumArgumentCount(const MSRPValues& list, std::size_t n, platform::Error& error);
// Counts one instruction in the current run state; error 18 at the limit.
std::int64_t MSRPCountInstruction(platform::Error& error);

// Runs `run` (a part of a run that returns a value); memory exhaustion inside it (the allocator
// refusing, or a container asked for more than it can hold) ends it with error 21 and undefined, as
// every failed run ends, never the process.
// Setting the error allocates nothing (`MSRPPrepareThread` runs first, inside the guard).
template <class Run>
MSRPValue MSRPRunGuarded(platform::Error& error, Run&& run) {
  try {
    MSRPPrepareThread();
    return run();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  MSRPSetError(error, kMSRPErrorResourceLimit);
  return MSRPUndefined();
}

// Entity <-> value and value <-> platform object conversions.
class MSRPRuntimeEntityConverter {
 public:
  // The tree is checked for depth (error 20) before anything is built.
  static MSRPValue runtimeValueFromRuntimeEntity(const MSRPBRuntimeEntity& entity, platform::Error& error);
  static MSRPValue runtimeValueFromNSObject(const platform::Value& object, platform::Error& error);
  // Nil for "nothing".
  static platform::Value objectFromRuntimeValue(const MSRPValue& value, platform::Error& error);
  static platform::Dictionary dictionaryFromMapValue(const MSRPMapValue& map, platform::Error& error);
};

class MSRPRuntime {
 public:
  explicit MSRPRuntime(MSRPLimits limits = {});
  ~MSRPRuntime();
  MSRPRuntime(const MSRPRuntime&) = delete;
  MSRPRuntime& operator=(const MSRPRuntime&) = delete;

  static int runtimeVersion() { return 0; }
  // Module creators for "require" (called inside a run); a later registration replaces an earlier one.
  void setModuleCreator(MSRPModuleCreator creator, const MSRPText& name);
  MSRPValue executeStatements(const std::vector<std::shared_ptr<MSRPBRuntimeEntity>>& entities, platform::Error& error);
  // Runs already converted values in `scope` (a run scope) with this runtime's state.
  MSRPValue executeValues(const MSRPValues& values, const MSRPScopePtr& scope, platform::Error& error);
  MSRPScopePtr getRunScope();
  std::int32_t getInstructionCount(platform::Error& error) const;
  void resetInstructionCount();
  const MSRPScopePtr& globalScope() const { return globalScope_; }
  const MSRPScopePtr& initScope() const { return initScope_; }
  MSRPRunState& state() { return state_; }

 private:
  MSRPRunState state_;
  MSRPScopePtr initScope_;
  MSRPScopePtr globalScope_;
  std::shared_ptr<MSRPDynamicProvider> apiProvider_;
};

}  // namespace analytics
