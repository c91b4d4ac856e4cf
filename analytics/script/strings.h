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
// and by the CPU time its parts take to build (each class closed over case variants when a flag group
// may turn folding on, sized by the code points it holds before any negation; each property class, the
// properties of emoji sequences each by its cost; each character name looked up). That time is charged
// at the run's step rate, and a compile the run has no steps or no CPU time left for, or one judged to
// take more than a quarter of the run's CPU time, is refused; what the compile then really took is
// charged too (beyond what was judged) and the run's clock is read at once. A pattern stays compiled
// for the rest of the run, and runs with the ICU time and stack limits while its match callback charges
// each tick to the run's work budget by its operations and its CPU time; a pattern too long, a match
// stopped by a limit or a budget spent by matching is error 22, a budget or a CPU time spent by
// compiling error 21. The judge sizes a property class from ICU's character data as the compiler
// builds it (a category, a script, a binary property or its "No", a block also by its Java name
// "In...", any enumerated property's value, the script extensions, an age, a numeric value; a name it
// cannot read holds every code point), reading the tables once per process (the code points of each
// category and script) on first use.
//
// Ownership and threads: one immutable shared evaluator, used on the thread that runs the script; the
// judge's character counts are one process-wide table, built once and read by any thread (the size of
// a binary property or of a script's extensions is filled in on its first use, atomically; the counts
// of an enumerated property once, on its first use; the sizes of ages and numeric values under a lock,
// the first few hundred kept).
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
// 0.8 ms (what a compile takes past its judged time is charged after it). The seven properties of
// emoji sequences (not the properties of single emoji code points such as "Emoji" or
// "Emoji_Presentation", which build as quickly as any) build the strings of their sets each time, and
// close them over case variants under folding, which about doubles the time. Measured folded, on a
// quiet and on a busy machine: "RGI_Emoji" 26-39 ms, "RGI_Emoji_ZWJ_Sequence" 9-15 ms,
// "RGI_Emoji_Modifier_Sequence" 2.5-3.8 ms, "RGI_Emoji_Flag_Sequence" 0.45-0.7 ms, "Basic_Emoji"
// 0.27-0.38 ms, "Emoji_Keycap_Sequence" and "RGI_Emoji_Tag_Sequence" under 0.015 ms. The three dear
// ones are judged at 60 ms, as is a property name the judge cannot read (spelt with an escape or a
// comment); the two of a fraction of a millisecond at 2 and 1 ms; the keycap and tag sequences as any
// property.
inline constexpr std::int64_t kMSRPRegexPropertyMicroseconds = 250;
inline constexpr std::int64_t kMSRPRegexSequencePropertyMicroseconds = 60000;
inline constexpr std::int64_t kMSRPRegexFlagSequencePropertyMicroseconds = 2000;
inline constexpr std::int64_t kMSRPRegexBasicEmojiPropertyMicroseconds = 1000;
// In a class, "\d", "\D", "\h", "\H", "\w" and "\W" each build their set again: up to about 35 us
// (the others are kept built); judged at 0.1 ms wherever they stand.
inline constexpr std::int64_t kMSRPRegexClassShorthandMicroseconds = 100;
// A character name ("\N{..}") is looked up through the whole table of names: about 0.1 ms, up to about
// 0.16 ms for a name not there; judged at 0.3 ms each.
inline constexpr std::int64_t kMSRPRegexCharacterNameMicroseconds = 300;
// And every unit a little (an escape read), and every compile what setting it up takes (a few
// microseconds for the smallest pattern).
inline constexpr std::int64_t kMSRPRegexMicrosecondsPerPatternUnit = 1;
inline constexpr std::int64_t kMSRPRegexCompileMicroseconds = 20;
// Nothing stops a compile once it started, so no one compile may take much of a run: one judged to
// take more than the run's CPU time over this (a quarter) is refused, however much time is left.
inline constexpr std::int64_t kMSRPRegexCompilesPerRunTime = 4;
// Compiled patterns kept per run (the cache starts again past this).
inline constexpr std::size_t kMSRPRegexCachedPatterns = 64;

// What compiling `pattern` is judged to take, in microseconds of CPU time, before it compiles (what a
// run is charged for it, at its step rate, and refused past): its length, its character names, its
// property classes and, under case folding, the code points its classes are closed over. Never below
// what the compile takes; a class the judge cannot size is judged to hold every code point.
std::int64_t MSRPJudgedPatternCompileMicroseconds(const MSRPText& pattern);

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
