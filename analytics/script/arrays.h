// The array methods of the event-editing script runtime: the 21 methods a script calls on an array
// value ("concat", "every", "filter", "forEach", "hasOwnProperty", "indexOf", "join", "lastIndexOf", "map",
// "pop", "push", "reduce", "reduceRight", "reverse", "shift", "slice", "some", "sort", "splice",
// "toString", "unshift"). An array's own property of the same name is called instead (`applyWithName`).
// Ownership and threads: one immutable shared evaluator, used on the thread that runs the script.
// Failures: the error out-parameter is set (domain `kMSRPixieErrorDomain`) and undefined is returned
// ("sort" returns its array even then); nothing throws.
#pragma once

#include <memory>
#include <unordered_map>

#include "analytics/script/value.h"

namespace analytics {

using MSRPArrayCommand = MSRPValue (*)(const std::shared_ptr<MSRPArrayValue>& array, const MSRPValues& arguments,
                                       const MSRPScopePtr& scope, platform::Error& error);

class MSRPArrayCommandEvaluator {
 public:
  static const MSRPArrayCommandEvaluator& sharedInstance();
  // A name not in the table is error 17; otherwise the argument statements are evaluated in order in
  // `scope` and the method runs on `array`.
  MSRPValue evaluateCommand(const MSRPText& name, const std::shared_ptr<MSRPArrayValue>& array,
                            const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) const;

 private:
  MSRPArrayCommandEvaluator();
  std::unordered_map<MSRPText, MSRPArrayCommand> handlers_;
};

}  // namespace analytics
