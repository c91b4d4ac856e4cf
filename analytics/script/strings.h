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
// expression (at most `kMSRPRegexMaxPatternUnits` units) is judged before it is compiled: by its size,
// and by the CPU time its classes take to build (each class closed over case variants when a flag group
// may turn folding on, sized by the code points it holds before any negation; each property class;
// the slow properties of emoji sequences). That time is charged at the run's step rate, and a compile
// the run has no steps or no CPU time left for, or one judged to take more than a quarter of the run's
// CPU time, is refused; what the compile then really took is charged too (beyond what was judged) and
// the run's clock is read at once. A pattern stays compiled for the rest of the run, and runs with the
// ICU time and stack limits while its match callback charges each tick to the run's work budget by its
// operations and its CPU time; a pattern too long, a match stopped by a limit or a budget spent by
// matching is error 22, a budget or a CPU time spent by compiling error 21. The judge reads ICU's
// character tables once per process (the code points of each category and script) on first use.
//
// Ownership and threads: one immutable shared evaluator, used on the thread that runs the script; the
// judge's character counts are one process-wide table, built once and read by any thread (the size of
// a binary property is filled in on its first use, atomically).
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
// Compiling costs this many work steps per pattern unit, whatever it is judged to take: a 1,000-unit
// pattern costs a quarter of the budget; a short one a fraction of a percent.
inline constexpr std::int64_t kMSRPRegexStepsPerPatternUnit = 12500;
// What compiling is judged to take in CPU time, charged at the run's step rate. With case folding on,
// every class is closed over the case variants of each code point it holds (a negated class over what
// it holds before its negation), about 7 ns each on a busy machine (a class of every code point, such
// as "[\S]", takes about 8 ms): judged at 12 ns; and a code point that has case variants takes up to
// about 60 ns more (adding them), judged at 80 ns for as many of them as the class may hold (some
// 2,900 in all).
inline constexpr std::int64_t kMSRPRegexFoldedNanosecondsPerCodePoint = 12;
inline constexpr std::int64_t kMSRPRegexFoldedNanosecondsPerCasedCodePoint = 80;
// Building a property class ("\p{..}", "\P{..}", "[:..:]") takes about 0.1 ms, the slowest about
// 0.8 ms (what a compile takes past its judged time is charged after it); one of the seven properties
// of emoji sequences ("RGI_Emoji", "Basic_Emoji", ...; not the properties of single emoji code points
// such as "Emoji" or "Emoji_Presentation", which build as quickly as any) takes up to about 25 ms, as
// much again to close over case variants (the strings of its set are built and closed each time).
inline constexpr std::int64_t kMSRPRegexPropertyMicroseconds = 250;
inline constexpr std::int64_t kMSRPRegexSequencePropertyMicroseconds = 60000;
// And every unit a little (a character name looked up, an escape read).
inline constexpr std::int64_t kMSRPRegexMicrosecondsPerPatternUnit = 1;
// Nothing stops a compile once it started, so no one compile may take much of a run: one judged to
// take more than the run's CPU time over this (a quarter) is refused, however much time is left.
inline constexpr std::int64_t kMSRPRegexCompilesPerRunTime = 4;
// Compiled patterns kept per run (the cache starts again past this).
inline constexpr std::size_t kMSRPRegexCachedPatterns = 64;

using MSRPStringCommand = MSRPValue (*)(const MSRPText& receiver, const MSRPValues& arguments,
                                        const MSRPScopePtr& scope, platform::Error& error);

class MSRPStringCommandEvaluator {
 public:
  // Made on first use; making it reads the character tables the pattern judge sizes classes by, so the
  // runtime makes it before any run (see MSRPRuntime's constructor).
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
