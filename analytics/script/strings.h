// The string methods of the event-editing script runtime: the 17 methods a script calls on a string
// value ("charAt", "concat", "hasOwnProperty", "indexOf", "lastIndexOf", "match", "replace", "search",
// "slice", "split", "substring", the four case mappings, "toString" and "trim"). Texts are sequences of
// UTF-16 code units: every position and length counts code units.
//
// Substring search ("indexOf", "lastIndexOf", "replace", "split") is an exact comparison of UTF-16 code
// units: canonically equivalent but differently encoded sequences do not match. Case mapping and
// regular expressions come from ICU.
//
// Downloaded programs drive these methods, so they stay inside the run's bounds: searches run in linear
// time and charge their work, results past the text or slot bound are error 21, and every regular
// expression (at most `kMSRPRegexMaxPatternUnits` units) is charged for its compilation by its size and
// its case-folded property classes before it is compiled, kept compiled for the rest of the run, and runs with the ICU time and stack limits while its match
// callback charges each tick to the run's work budget by its operations and its CPU time; a pattern too long, a match stopped by a limit
// or a budget spent by matching is error 22, a budget spent by compiling error 21.
//
// Ownership and threads: one immutable shared evaluator, used on the thread that runs the script.
// Failures: the error out-parameter is set (domain `kMSRPixieErrorDomain`, or ICU's domain for a pattern
// that does not compile) and undefined, null or 0 is returned; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "analytics/script/value.h"

namespace analytics {

// The regular-expression error domain; the code is ICU's `UErrorCode`.
inline constexpr const char* kMSRPRegexErrorDomain = "org.unicode.icu.ErrorDomain";

// The audience filters' bounds: match-engine ticks (a runaway match stops within about 10 ms), the
// backtracking stack, the pattern length; and the work steps one tick costs.
inline constexpr std::int32_t kMSRPRegexTimeLimitTicks = 50;
inline constexpr std::int32_t kMSRPRegexStackLimitBytes = 1024 * 1024;
inline constexpr std::size_t kMSRPRegexMaxPatternUnits = 1000;
inline constexpr std::int64_t kMSRPRegexStepsPerTick = 10000;
// Compiling costs this many work steps per pattern unit: the slowest patterns to compile (negated and
// subtracted Unicode classes under "(?i)") take about a millisecond per unit, so the whole work budget
// pays for a few seconds of compiling at most. A 1,000-unit pattern costs a quarter of the budget; a
// short one a fraction of a percent.
inline constexpr std::int64_t kMSRPRegexStepsPerPatternUnit = 12500;
// And this many per Unicode property class ("\p{..}", "\P{..}", "[:..:]") in a pattern with case
// folding on: closing such a class over its case variants takes up to about ten milliseconds, so a
// pattern may hold about a hundred of them, and two such patterns pass the whole budget.
inline constexpr std::int64_t kMSRPRegexStepsPerFoldedClass = 300000;
// Compiled patterns kept per run (the cache starts again past this).
inline constexpr std::size_t kMSRPRegexCachedPatterns = 64;

using MSRPStringCommand = MSRPValue (*)(const MSRPText& receiver, const MSRPValues& arguments,
                                        const MSRPScopePtr& scope, platform::Error& error);

class MSRPStringCommandEvaluator {
 public:
  static const MSRPStringCommandEvaluator& sharedInstance();
  // A name not in the table is error 17; otherwise the argument statements are evaluated in order in
  // `scope` and the method runs on `receiver`.
  MSRPValue evaluateCommand(const MSRPText& name, const MSRPText& receiver, const MSRPValues& arguments,
                            const MSRPScopePtr& scope, platform::Error& error) const;

 private:
  MSRPStringCommandEvaluator();
  std::unordered_map<MSRPText, MSRPStringCommand> handlers_;
};

}  // namespace analytics
