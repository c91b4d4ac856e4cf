// What the pattern judge charges for a compile against what the compile takes: each pattern is
// compiled with ICU (the thread CPU time of the best pass is "compile_ms") and judged
// ("judged_ms", 0 compile when the judge refuses it: more than a quarter of a run's 1.8 s); "ratio"
// is compile over judged, which must stay at most 1 for every pattern the judge lets through. The
// random mix joins pieces of every kind (field classes, bracket properties, character names, emoji
// sequence properties, ranges by code, blocks by their Java names, script extensions, ages, property
// values, the compiler's own names, spaced and folded) under six flag heads; it reports the most
// any accepted pattern took over what it was judged ("max_ratio") and how many passed 1.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unicode/regex.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/script/strings.h"

namespace {

using analytics::MSRPText;

// Both benchmarks set the judge's estimate for a pattern, in microseconds, against the CPU time
// ICU needs to compile it, and report through counters. One takes a pattern from a fixed table by
// the benchmark's argument, the other joins random pieces into patterns of its own. They share the
// compile timer and this threshold, above which an estimate counts as a refusal. The time the
// benchmark library prints spans every pass and the judge's own work where that is in the loop, so
// the counters are the result to read.
constexpr double kRefusedPastMicroseconds = 1800000.0 / analytics::kMSRPRegexCompilesPerRunTime;

// Counts just the time this thread spends running, so waits and other processes don't inflate a
// compile. Both readings of a difference must come from the same thread. For example, 2 s and
// 500,000 ns give 2,000,500.
double threadCPUMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A count of zero or less gives an empty text.
MSRPText repeat(const MSRPText& s, int n) {
  MSRPText out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The best of `passes` compiles (after one that builds what ICU keeps per process), or a negative
// time when the pattern does not compile.
double compileMicroseconds(const MSRPText& pattern, int passes) {
  // This constructor aliases the pattern's buffer instead of copying it, so the pattern must
  // outlive the string; false says that no terminating zero is promised.
  const icu::UnicodeString text(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  double best = 1e18;
  // With 3 passes this compiles four times, and round 0 is left out of the minimum. With 0 passes
  // the result would stay at 1e18.
  for (int i = 0; i <= passes; ++i) {
    UParseError parseError{};
    // Must be fresh in each round, since ICU calls do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const double start = threadCPUMicroseconds();
    // The flags are 0, so folding and free spacing come only from heads inside the pattern, such
    // as (?i). The compiled pattern is destroyed at the end of the round, after the second clock
    // reading, so its release isn't timed.
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, 0, parseError, status));
    const double spent = threadCPUMicroseconds() - start;
    if (U_FAILURE(status)) return -1;
    if (i > 0) best = std::min(best, spent);
  }
  return best;
}

struct Pattern {
  const char* name;
  MSRPText text;
};

// Builds 33 captured fields that each end in the separator, plus a last one up to the end of the
// text, which makes 34 columns. The star is attached directly to the field, so the field must be a
// single atom such as a bracket class.
MSRPText separated(const MSRPText& field, const MSRPText& separator) {
  return u"(?i)^" + repeat(u"(" + field + u"*)" + separator, 33) + u"(" + field + u"*)$";
}
// Each of the 24 fields captures its number and its value, which gives 48 groups after the fixed
// header.
MSRPText fix(const MSRPText& field, const MSRPText& separator) {
  return u"(?i)^8=FIX\\.4\\.4" + separator + repeat(u"(\\d+)=(" + field + u"*)" + separator, 24);
}

// Seventeen blocks by their Java names, as one class holds them.
MSRPText blocks() {
  // The result has no brackets of its own, so the caller can put further members beside the blocks
  // in the same class.
  MSRPText out;
  for (const char16_t* block : {u"BasicLatin", u"Latin-1Supplement", u"LatinExtended-A", u"LatinExtended-B", u"IPAExtensions",
                                u"Greek", u"Cyrillic", u"Armenian", u"Hebrew", u"Arabic", u"Thai", u"Georgian",
                                u"HangulJamo", u"Hiragana", u"Katakana", u"CJKSymbolsandPunctuation",
                                u"GeneralPunctuation"}) {
    out += u"\\p{In" + MSRPText(block) + u"}";
  }
  return out;
}

// Built once, on the first call. The position in this list is the benchmark's argument, so adding
// or removing an entry means changing the range at the registration too.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"34 columns [^\\x2C]*", separated(u"[^\\x2C]", u",")},
      {"34 columns [^\\u002C]*", separated(u"[^\\u002C]", u",")},
      {"34 columns [^\\x{2C}]*", separated(u"[^\\x{2C}]", u",")},
      {"34 columns [^\\054]*", separated(u"[^\\054]", u",")},
      {"34 columns [^\\x00-\\x1F]*", separated(u"[^\\x00-\\x1F]", u"\\t")},
      {"34 columns [^ ,]*", separated(u"[^ ,]", u",")},
      {"34 columns [^[:blank:]]*", separated(u"[^[:blank:]]", u"\\s")},
      {"34 columns [^\\t]*", separated(u"[^\\t]", u"\\t")},
      {"FIX 24 fields [^\\x01]*", fix(u"[^\\x01]", u"\\x01")},
      {"FIX 24 fields [^\\cA]*", fix(u"[^\\cA]", u"\\cA")},
      {"8 Emoji_Keycap_Sequence", repeat(u"\\p{Emoji_Keycap_Sequence}", 8)},
      {"8 RGI_Emoji_Tag_Sequence", repeat(u"\\p{RGI_Emoji_Tag_Sequence}", 8)},
      {"8 RGI_Emoji_Flag_Sequence", repeat(u"\\p{RGI_Emoji_Flag_Sequence}", 8)},
      {"8 Basic_Emoji, folded", u"(?i)" + repeat(u"\\p{Basic_Emoji}", 8)},
      {"142 \\N{AXE}", repeat(u"\\N{AXE}", 142)},
      {"250 [\\d]", repeat(u"[\\d]", 250)},
      {"76 RGI_Emoji", repeat(u"\\p{RGI_Emoji}", 76)},
      {"37 RGI_Emoji_ZWJ_Sequence", repeat(u"\\p{RGI_Emoji_ZWJ_Sequence}", 37)},
      {"31 RGI_Emoji_Modifier_Sequence", repeat(u"\\p{RGI_Emoji_Modifier_Sequence}", 31)},
      {"60 [ :RGI_Emoji:], spaced", u"(?x)" + repeat(u"[ :RGI_Emoji:]", 60)},
      {"58 [\\Q\\E:RGI_Emoji:]", repeat(u"[\\Q\\E:RGI_Emoji:]", 58)},
      {"100 [:^blank:], folded", u"(?i)" + repeat(u"[:^blank:]", 100)},
      {"249 [\\S], folded", u"(?i)" + repeat(u"[\\S]", 249)},
      {"17 [\\p{InGreek}], folded", u"(?i)" + repeat(u"[\\p{InGreek}]", 17)},
      {"17 blocks in one class, folded", u"(?i)^[" + blocks() + u"\\s]+$"},
      {"30 [\\p{scx=Grek}], folded", u"(?i)" + repeat(u"[\\p{scx=Grek}]", 30)},
      {"30 [\\p{Age=3.0}], folded", u"(?i)" + repeat(u"[\\p{Age=3.0}]", 30)},
      {"30 [\\p{Block=Cyrillic}], folded", u"(?i)" + repeat(u"[\\p{Block=Cyrillic}]", 30)},
      {"30 [\\p{White_Space=No}], folded", u"(?i)" + repeat(u"[\\p{White_Space=No}]", 30)},
      {"30 [\\p{IsAssigned}], folded", u"(?i)" + repeat(u"[\\p{IsAssigned}]", 30)},
  };
  return all;
}

// A refused pattern is compiled all the same, so its row still shows the real cost. A pattern ICU
// can't compile leaves -1 here, which shows up as a negative compile time and ratio.
void BM_JudgedPattern(benchmark::State& state) {
  const Pattern& p = patterns()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(p.name);
  const auto judged = static_cast<double>(analytics::MSRPJudgedPatternCompileMicroseconds(p.text));
  double compile = 0;
  for (auto _ : state) compile = compileMicroseconds(p.text, 3);
  state.counters["judged_ms"] = judged / 1000;
  state.counters["compile_ms"] = compile / 1000;
  // An estimate of 400 microseconds and a compile of 300 give 0.75.
  state.counters["ratio"] = compile / judged;
  // An estimate exactly at the threshold is still accepted, here as in the random mix.
  state.counters["refused"] = judged > kRefusedPastMicroseconds ? 1 : 0;
}

void BM_RandomMix(benchmark::State& state) {
  // Pieces are drawn by index modulo the size of this list, so adding, removing or moving one
  // changes the patterns of the whole run, and results before and after can't be compared
  // directly. A piece listed twice is drawn twice as often.
  const std::vector<MSRPText> pieces = {
      u"[^\\x2C]*,", u"[\\x00-\\x1F]", u"[^\\u002C]", u"[\\x{41}-\\x{5A}]", u"[\\054-\\071]", u"[\\cA-\\cZ]", u"[ -~]",
      u"[^ \\t]", u"[^[:blank:]]", u"[[:alpha:][:digit:]]", u"[:^blank:]", u"[:L:]", u"[^[:^alpha:]]", u"\\p{L}",
      u"\\P{Lu}", u"[\\p{Greek}\\d]", u"[a-z]", u"[^a-z0-9]", u"\\N{AXE}", u"\\N{SPACE}", u"\\N{TAG TILDE}",
      u"[\\N{AXE}]", u"\\p{Emoji_Keycap_Sequence}", u"\\p{RGI_Emoji_Tag_Sequence}", u"\\p{RGI_Emoji_Flag_Sequence}",
      u"\\p{Basic_Emoji}", u"\\p{RGI_Emoji_Modifier_Sequence}", u"[\\S]", u"[^\\S]", u"[\\W]", u"[\\s\\d]",
      u"[\\x{0}-\\x{10FFFF}]", u"[\\u0100-\\uFFFF]", u"[\\U00010000-\\U0010FFFF]", u"(\\d+)=", u"abc", u"x*",
      u"(?:y|z)", u"[ a - z ]", u"[\\t-\\r ]", u"[\\a\\e\\f\\n\\r\\t]", u"[\\--\\/]", u"[#]", u"[\\ud83d\\ude00]",
      u"[\\d]", u"[\\w]", u"[\\W]", u"[\\D\\h]", u"\\p{Age=3.0}", u"\\p{Name=AXE}", u"\\p{Assigned}", u"\\p{Graph}",
      u"\\p{Script=Latin}", u"[\\p{Cn}]", u"[^\\p{Cn}]", u"\\h", u"[\\h]", u"\\p {L}", u"[ :L:]", u"[\\x80-\\xFF]",
      u"[\\u00C0-\\u024F]", u"\\p{InGreek}", u"[\\p{InGreek}]", u"[:InBasicLatin:]", u"\\p{scx=Grek}",
      u"[\\p{scx=Zyyy}]", u"[\\p{Age=3.0}]", u"\\p{Age=15.0}", u"[\\p{Block=Cyrillic}]", u"\\p{blk=CJK}",
      u"[\\p{White_Space=No}]", u"\\p{Alphabetic=Yes}", u"[\\p{ccc=230}]", u"\\p{lb=AL}", u"[\\p{ea=W}]",
      u"\\p{Numeric_Value=1}", u"[\\p{nv=0.5}]", u"\\p{IsL}", u"[\\p{IsGreek}]", u"\\p{IsAssigned}",
      u"[\\p{word}]", u"\\p{all}", u"[\\p{javaLowerCase}]", u"\\p{javaLetterOrDigit}", u"[\\p{ASCII}]",
      u"\\p{Any}", u"[\\p{Assigned}]", u"[\\p{hst=LV}]", u"[\\P{InGreek}]", u"\\p{javaValidCodePoint}",
      u"\\p{javaDefined}", u"\\p{javaSupplementaryCodePoint}", u"\\p{word}"};
  // The last head opens a group, which the loop below has to close; the others stand complete.
  const std::vector<MSRPText> heads = {u"", u"(?i)", u"(?x)", u"(?ix)", u"(?i)(?-i)", u"(?i:"};
  const auto count = static_cast<int>(state.range(0));
  double maxRatio = 0;
  int accepted = 0, refused = 0, over = 0;
  for (auto _ : state) {
    // Seeding anew in each iteration repeats the same patterns. The standard fixes this
    // generator's output, and the plain modulo avoids distributions, whose results differ between
    // libraries.
    std::mt19937 random(1);
    maxRatio = 0, accepted = 0, refused = 0, over = 0;
    for (int k = 0; k < count; ++k) {
      MSRPText pattern = heads[random() % heads.size()];
      // Has to be read before pieces are appended, while the pattern is still just its head.
      const bool group = pattern == u"(?i:";
      // Draws 1 to 40 pieces: a remainder of 39 gives 40.
      for (int n = 1 + static_cast<int>(random() % 40); n > 0; --n) pattern += pieces[random() % pieces.size()];
      if (group) pattern += u")";
      // The cut comes after the closing parenthesis is added, so it can remove that or split a
      // piece. If ICU then rejects the text, the pattern is dropped below.
      if (pattern.size() > analytics::kMSRPRegexMaxPatternUnits) pattern.resize(analytics::kMSRPRegexMaxPatternUnits);
      const auto judged = static_cast<double>(analytics::MSRPJudgedPatternCompileMicroseconds(pattern));
      // Refused patterns skip the compile here, so an expensive one costs the run nothing beyond
      // its estimate.
      if (judged > kRefusedPastMicroseconds) {
        ++refused;
        continue;
      }
      const double compile = compileMicroseconds(pattern, 3);
      if (compile < 0) continue;  // the compiler refuses it
      ++accepted;
      // Patterns that ICU rejects never get this far and count as neither accepted nor refused, so
      // the two counters can add up to less than the number drawn.
      maxRatio = std::max(maxRatio, compile / judged);
      if (compile > judged) ++over;
    }
  }
  state.counters["accepted"] = accepted;
  state.counters["refused"] = refused;
  state.counters["max_ratio"] = maxRatio;
  state.counters["over_1"] = over;
}

// The range includes both ends and matches the 30 table entries. One iteration is enough because
// the compile timer repeats the work itself.
BENCHMARK(BM_JudgedPattern)->DenseRange(0, 29)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomMix)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
