#include "analytics/script/strings.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "analytics/script/runtime.h"

namespace analytics {

namespace {

using V = MSRPValue;
using Args = MSRPValues;
using Scope = MSRPScopePtr;
using Err = platform::Error;

constexpr char16_t kUndefinedText[] = u"undefined";

V fail(Err& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}

bool countWithin(const Args& v, std::size_t low, std::size_t high, Err& e) {
  if (v.size() >= low && v.size() <= high) return true;
  MSRPSetError(e, kMSRPErrorArgumentCount);
  return false;
}

MSRPRunState& state() { return MSRPCurrentRunState(); }

bool chargeUnits(std::size_t units, Err& e) { return state().charge(static_cast<std::int64_t>(units / 64 + 1), e); }
// A search visits each unit with a comparison and a table step: dearer per unit than a copy.
bool chargeSearch(std::size_t units, Err& e) { return state().charge(static_cast<std::int64_t>(units / 16 + 1), e); }

bool textFits(std::size_t units, Err& e) {
  if (units <= state().limits.maxTextUnits) return true;
  MSRPSetError(e, kMSRPErrorResourceLimit);
  return false;
}

// The text of argument `i`, or `absent` when there are fewer arguments.
bool textArgument(const Args& v, std::size_t i, const MSRPText& absent, MSRPText* out, Err& e) {
  if (i >= v.size()) {
    *out = absent;
    return true;
  }
  *out = v[i]->stringValueOrError(e);
  return !MSRPFailed(e);
}

// Argument `i` truncated toward zero (NaN reads 0), or nullopt when absent.
bool integerArgument(const Args& v, std::size_t i, std::optional<double>* out, Err& e) {
  if (i >= v.size()) {
    *out = std::nullopt;
    return true;
  }
  double d = v[i]->doubleValueOrError(e);
  if (MSRPFailed(e)) return false;
  *out = MSRPToInteger(d);
  return true;
}

double clampToLength(double d, std::size_t length) {
  return std::min(std::max(d, 0.0), static_cast<double>(length));
}

// Searches for one needle, as often as asked (Knuth-Morris-Pratt, so the work is linear in both
// lengths): the needle's table is built and paid for once; each search pays for the units it really
// scans, not for the rest of the text it never reaches.
class TextSearch {
 public:
  // False with error 21 past the budget; an empty needle is never found.
  bool prepare(const char16_t* needle, std::size_t m, Err& e) {
    needle_ = needle, m_ = m;
    if (m == 0) return true;
    if (!chargeSearch(m, e) || !state().allocate(static_cast<std::int64_t>(m * sizeof(std::size_t)), e)) return false;
    border_.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
      while (k > 0 && needle[i] != needle[k]) k = border_[k - 1];
      if (needle[i] == needle[k]) ++k;
      border_[i] = k;
    }
    return true;
  }

  // First occurrence in `hay` at or after `from`, or -1 (also with the error set). Each block is paid
  // for as far as it was scanned, so a search never runs more than a block past the budget.
  std::int64_t find(const char16_t* hay, std::size_t n, std::size_t from, Err& e) const {
    if (m_ == 0 || from > n || m_ > n - from) return -1;
    constexpr std::size_t kBlock = 4096;
    for (std::size_t i = from, k = 0; i < n;) {
      const std::size_t start = i, end = std::min(n, i + kBlock);
      for (; i < end; ++i) {
        while (k > 0 && hay[i] != needle_[k]) k = border_[k - 1];
        if (hay[i] == needle_[k]) ++k;
        if (k == m_) return chargeSearch(i + 1 - start, e) ? static_cast<std::int64_t>(i + 1 - m_) : -1;
      }
      if (!chargeSearch(end - start, e)) return -1;
    }
    return -1;
  }

 private:
  const char16_t* needle_ = nullptr;
  std::size_t m_ = 0;
  std::vector<std::size_t> border_;
};

// First occurrence of `needle` (not empty) in `hay` at or after `from`, or -1.
std::int64_t findForward(const char16_t* hay, std::size_t n, const char16_t* needle, std::size_t m,
                         std::size_t from, Err& e) {
  if (m == 0 || from > n || m > n - from) return -1;
  TextSearch search;
  if (!search.prepare(needle, m, e)) return -1;
  return search.find(hay, n, from, e);
}

std::int64_t indexOf(const MSRPText& hay, const MSRPText& needle, std::size_t from, Err& e) {
  return findForward(hay.data(), hay.size(), needle.data(), needle.size(), from, e);
}

// Last occurrence of `needle` lying wholly inside hay[0, end), or -1: a forward search of the reversed
// texts.
std::int64_t lastIndexOf(const MSRPText& hay, std::size_t end, const MSRPText& needle, Err& e) {
  if (needle.empty() || needle.size() > end) return -1;
  if (!chargeSearch(end + needle.size(), e) ||
      !state().allocate(static_cast<std::int64_t>((end + needle.size()) * 2), e)) {
    return -1;
  }
  MSRPText h(hay.rbegin() + static_cast<std::ptrdiff_t>(hay.size() - end), hay.rend());
  MSRPText n(needle.rbegin(), needle.rend());
  std::int64_t p = indexOf(h, n, 0, e);
  if (p < 0) return -1;
  return static_cast<std::int64_t>(end) - p - static_cast<std::int64_t>(needle.size());
}

V makeArray(Args elements, Err& e) {
  if (elements.size() > state().limits.maxArraySlots) return fail(e, kMSRPErrorResourceLimit);
  return MSRPArrayValue::make(std::move(elements));
}

// ---- regular expressions ----

struct RegexBudget {
  MSRPRunState* state;
  std::int64_t lastCPU;  // the run's CPU time at the last tick
  bool spent = false;
};

// Called by ICU at every tick of a match (a fixed count of its operations): each tick costs the run's
// work budget, and its CPU time is read. One operation may compare thousands of units (a backreference
// under case folding), so a tick also pays the steps its CPU time is worth at the run's rate (its work
// budget over its CPU time), and the match stops once the next tick, taken to cost what this one did,
// would pass the run's CPU time.
UBool chargeTick(const void* context, int32_t) {
  auto* budget = static_cast<RegexBudget*>(const_cast<void*>(context));
  MSRPRunState& run = *budget->state;
  const std::int64_t now = run.cpuMicroseconds();
  const std::int64_t tick = std::max<std::int64_t>(now - budget->lastCPU, 0);
  budget->lastCPU = now;
  const std::int64_t worth = run.stepsForMicroseconds(tick);
  Err ignored;
  if (!run.charge(std::max(kMSRPRegexStepsPerTick, worth), ignored) || now + tick > run.limits.maxCPUMicroseconds) {
    budget->spent = true;
    return false;
  }
  return true;
}

// ---- what a compile is judged to cost ----

constexpr std::int64_t kAllCodePoints = 0x110000;

// Whether case folding may be on anywhere in `pattern`: only flags turn it on ("(?i)", "(?i:", with
// free spacing "( ?i)"), so it is off unless an "(", a "?" and an "i" come in that order. Anything
// that contains them, quoted or not, counts as folding.
bool mayFoldCase(const MSRPText& pattern) {
  const std::size_t open = pattern.find(u'(');
  if (open == MSRPText::npos) return false;
  const std::size_t question = pattern.find(u'?', open + 1);
  return question != MSRPText::npos && pattern.find(u'i', question + 1) != MSRPText::npos;
}

// The code point at `i` (a pair of surrogates read as one); `units` is set to the units it takes.
char32_t codePointAt(const MSRPText& text, std::size_t i, std::size_t* units) {
  const char16_t c = text[i];
  if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
    *units = 2;
    return static_cast<char32_t>(U16_GET_SUPPLEMENTARY(c, text[i + 1]));
  }
  *units = 1;
  return c;
}

// A character that stands for itself in a class whatever the flags: not syntax (an escape, a nested
// class, a range or set operator, a negation, a property, a string, a comment) and not white space
// (which free spacing skips, so it could join the characters around it into a range).
bool plainClassCharacter(char32_t c) {
  if (c < 0x80) {
    constexpr std::u16string_view kSyntax = u"\\[]&-:^#{}$";
    return kSyntax.find(static_cast<char16_t>(c)) == std::u16string_view::npos && !(c >= 0x09 && c <= 0x0D) &&
           c != 0x20;
  }
  return c != 0x85 && c != 0x200E && c != 0x200F && c != 0x2028 && c != 0x2029;
}

// How many code points the class opening at `open` (its "[") may hold when it is closed over case
// variants: its size when it is a plain list of characters and ranges of characters ("[a-z_.]"); the
// whole code space for anything else (a negation, an escape or shorthand, a nested class, a set
// operation, a property, white space, no closing bracket), since a class of any other form may hold
// that many. Nested classes are judged on their own too, where their brackets open.
std::int64_t classCodePoints(const MSRPText& pattern, std::size_t open) {
  std::int64_t count = 0;
  bool empty = true;
  // The last character, when a "-" after it would make a range from it.
  char32_t rangeStart = 0;
  bool inRange = false;
  for (std::size_t i = open + 1; i < pattern.size();) {
    std::size_t units = 0;
    const char32_t c = codePointAt(pattern, i, &units);
    if (c == u']') return empty ? kAllCodePoints : std::min(count, kAllCodePoints);
    if (c == u'-') {
      const bool last = i + 1 < pattern.size() && pattern[i + 1] == u']';
      if (inRange && !last) {
        std::size_t endUnits = 0;
        const char32_t end = codePointAt(pattern, i + 1, &endUnits);
        if (!plainClassCharacter(end)) return kAllCodePoints;
        // The start was counted on its own.
        count += end > rangeStart ? static_cast<std::int64_t>(end - rangeStart)
                                  : static_cast<std::int64_t>(rangeStart - end);
        inRange = false;
        i += 1 + endUnits;
        continue;
      }
      // A "-" first or last is itself.
      if (last || empty) {
        ++count;
        empty = false;
        inRange = false;
        ++i;
        continue;
      }
      return kAllCodePoints;
    }
    if (!plainClassCharacter(c)) return kAllCodePoints;
    ++count;
    empty = false;
    rangeStart = c;
    inRange = true;
    i += units;
  }
  return kAllCodePoints;
}

// What building the property class whose name starts at `from` is judged to take: its name runs to
// `end` ("}", or ":" of ":]"). The emoji sequence properties are slow; names are matched loosely (case,
// spaces, "_" and "-" aside), so a name whose letters spell "emoji" is judged one of them, and so is a
// name with a "#" in it (free spacing drops a comment from inside a name).
std::int64_t propertyMicroseconds(const MSRPText& pattern, std::size_t from, char16_t end) {
  static constexpr char kEmoji[] = "emoji";
  std::size_t matched = 0;
  for (std::size_t i = from; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (c == end && (end != u':' || (i + 1 < pattern.size() && pattern[i + 1] == u']'))) break;
    if (c == u'#') return kMSRPRegexSequencePropertyMicroseconds;
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) continue;
    const char letter = static_cast<char>(c | 0x20);
    if (letter == kEmoji[matched]) {
      if (++matched == sizeof(kEmoji) - 1) return kMSRPRegexSequencePropertyMicroseconds;
    } else {
      matched = letter == kEmoji[0] ? 1 : 0;
    }
  }
  return kMSRPRegexPropertyMicroseconds;
}

// The CPU time compiling `pattern` is judged to take, before it is compiled: a little per unit, each
// property class by its kind, and with case folding possibly on, the closure of every class (each
// opening bracket, each property class) over the case variants of the code points it may hold. A class
// the judge cannot size is judged to hold every code point, so no class is judged below its cost.
// Escapes are paired left to right; a "[" or "\p" that the compiler would read as quoted text is
// judged as a class all the same.
std::int64_t judgedCompileMicroseconds(const MSRPText& pattern) {
  const bool folding = mayFoldCase(pattern);
  std::int64_t microseconds = static_cast<std::int64_t>(pattern.size() + 1) * kMSRPRegexMicrosecondsPerPatternUnit;
  std::int64_t closed = 0;  // code points closed over case variants
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (c == u'\\') {
      if (i + 1 < pattern.size() && (pattern[i + 1] == u'p' || pattern[i + 1] == u'P')) {
        microseconds += propertyMicroseconds(pattern, i + 2, u'}');
        if (folding) closed += kAllCodePoints;
      }
      ++i;  // the escaped unit is not the start of anything
      continue;
    }
    if (c != u'[') continue;
    if (folding) closed += classCodePoints(pattern, i);
    if (i + 1 < pattern.size() && pattern[i + 1] == u':') {
      microseconds += propertyMicroseconds(pattern, i + 2, u':');
      if (folding) closed += kAllCodePoints;
    }
  }
  return microseconds + closed * kMSRPRegexFoldedNanosecondsPerCodePoint / 1000;
}

// A pattern compiled in this run, or the compiler's error for it.
struct CompiledPattern {
  std::unique_ptr<icu::RegexPattern> pattern;
  UErrorCode status = U_ZERO_ERROR;
};

// The patterns compiled in the current run on this thread: a loop that matches one pattern compiles
// and pays for it once. A new run (of any runtime) starts an empty cache.
struct PatternCache {
  std::uint64_t run = 0;
  std::unordered_map<MSRPText, std::shared_ptr<const CompiledPattern>> patterns;
};

std::shared_ptr<const CompiledPattern> compiledPattern(const MSRPText& pattern, Err& e) {
  thread_local PatternCache cache;
  std::uint64_t run = state().runNumber();
  if (cache.run != run || cache.patterns.size() >= kMSRPRegexCachedPatterns) {
    cache.patterns.clear();
    cache.run = run;
  }
  if (auto it = cache.patterns.find(pattern); it != cache.patterns.end()) return it->second;
  // Compiling cannot be stopped once started: it is paid before the work is done, by the pattern's
  // size and by the time it is judged to take (at the run's step rate), and refused when it would take
  // a large share of a run or more of its CPU time than the run has left.
  MSRPRunState& budget = state();
  const std::int64_t judged = judgedCompileMicroseconds(pattern);
  const std::int64_t judgedSteps = budget.stepsForMicroseconds(judged);
  if (judged > budget.limits.maxCPUMicroseconds / kMSRPRegexCompilesPerRunTime) {
    MSRPSetError(e, kMSRPErrorResourceLimit);
    return nullptr;
  }
  if (!budget.charge(static_cast<std::int64_t>(pattern.size() + 1) * kMSRPRegexStepsPerPatternUnit + judgedSteps, e) ||
      !budget.timeLeftFor(judged, e) || !budget.allocate(static_cast<std::int64_t>(pattern.size()) * 64 + 1024, e)) {
    return nullptr;
  }
  auto compiled = std::make_shared<CompiledPattern>();
  icu::UnicodeString p(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  UParseError parseError{};
  const std::int64_t before = budget.cpuMicroseconds();
  compiled->pattern.reset(icu::RegexPattern::compile(p, 0, parseError, compiled->status));
  const std::int64_t spent = budget.cpuMicroseconds() - before;
  if (U_SUCCESS(compiled->status) && !compiled->pattern) compiled->status = U_MEMORY_ALLOCATION_ERROR;
  cache.patterns.emplace(pattern, compiled);
  // What it really took beyond the judged time is charged too, and the clock is read at once: the
  // next step or compile of a run whose time is spent is refused.
  if (!budget.charge(std::max<std::int64_t>(budget.stepsForMicroseconds(spent) - judgedSteps, 0), e) ||
      !budget.checkNow(e)) {
    return nullptr;
  }
  return compiled;
}

// The first match of `pattern` in `subject`: false with no match or an error.
bool firstMatch(const MSRPText& subject, const MSRPText& pattern, std::int64_t* start, MSRPText* matched, Err& e) {
  if (pattern.size() > kMSRPRegexMaxPatternUnits) {
    MSRPSetError(e, kMSRPErrorRegexLimit);
    return false;
  }
  if (!chargeUnits(subject.size() + pattern.size(), e)) return false;
  std::shared_ptr<const CompiledPattern> compiled = compiledPattern(pattern, e);
  if (!compiled) return false;
  UErrorCode status = compiled->status;
  if (U_FAILURE(status)) {
    e = platform::Error(kMSRPRegexErrorDomain, static_cast<std::int64_t>(status),
                        platform::Dictionary{{std::string(platform::NSLocalizedDescriptionKey),
                                              platform::Value(std::string(u_errorName(status)))}});
    return false;
  }
  icu::UnicodeString s(false, subject.data(), static_cast<int32_t>(subject.size()));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->pattern->matcher(s, status));
  RegexBudget budget{&state(), state().cpuMicroseconds()};
  if (U_SUCCESS(status)) matcher->setTimeLimit(kMSRPRegexTimeLimitTicks, status);
  if (U_SUCCESS(status)) matcher->setStackLimit(kMSRPRegexStackLimitBytes, status);
  if (U_SUCCESS(status)) matcher->setMatchCallback(chargeTick, &budget, status);
  bool found = U_SUCCESS(status) && matcher->find(status);
  if (U_FAILURE(status) || budget.spent) {
    MSRPSetError(e, kMSRPErrorRegexLimit);
    return false;
  }
  if (!found) return false;
  *start = matcher->start(status);
  icu::UnicodeString group = matcher->group(status);
  if (U_FAILURE(status)) {
    MSRPSetError(e, kMSRPErrorRegexLimit);
    return false;
  }
  matched->assign(group.getBuffer(), static_cast<std::size_t>(group.length()));
  return true;
}

// ---- the methods ----

V charAt(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  std::optional<double> position;
  if (!countWithin(v, 0, 1, e) || !integerArgument(v, 0, &position, e)) return MSRPUndefined();
  double p = position.value_or(0);
  if (p >= 0 && p < static_cast<double>(r.size())) return MSRPString(MSRPText(1, r[static_cast<std::size_t>(p)]), e);
  return MSRPString(MSRPText());
}

V concat(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  MSRPText out = r;
  for (const V& value : v) {
    MSRPText part = value->stringValueOrError(e);
    if (MSRPFailed(e)) return MSRPUndefined();
    if (!textFits(out.size() + part.size(), e) || !chargeUnits(part.size(), e)) return MSRPUndefined();
    out += part;
  }
  return MSRPString(std::move(out), e);
}

V hasOwnProperty(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  if (!countWithin(v, 1, 1, e)) return MSRPUndefined();
  MSRPText key = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  if (key == u"length") return MSRPBoolean(true);
  double d = v[0]->doubleValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  return MSRPBoolean(std::trunc(d) == d && d >= 0 && d < static_cast<double>(r.size()));
}

V indexOfMethod(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  MSRPText search;
  std::optional<double> start;
  if (!countWithin(v, 0, 2, e) || !textArgument(v, 0, kUndefinedText, &search, e) ||
      !integerArgument(v, 1, &start, e)) {
    return MSRPUndefined();
  }
  auto from = static_cast<std::size_t>(clampToLength(start.value_or(0), r.size()));
  std::int64_t found = indexOf(r, search, from, e);
  return MSRPFailed(e) ? MSRPUndefined() : MSRPNumber(static_cast<double>(found));
}

V lastIndexOfMethod(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  MSRPText search;
  if (!countWithin(v, 0, 2, e) || !textArgument(v, 0, kUndefinedText, &search, e)) return MSRPUndefined();
  double start = std::numeric_limits<double>::infinity();  // no bound
  if (v.size() > 1) {
    double d = v[1]->doubleValueOrError(e);
    if (MSRPFailed(e)) return MSRPUndefined();
    if (!std::isnan(d)) start = MSRPToInteger(d);
  }
  double window = clampToLength(start, r.size()) + static_cast<double>(search.size());
  auto end = static_cast<std::size_t>(std::min(window, static_cast<double>(r.size())));
  std::int64_t found = lastIndexOf(r, end, search, e);
  return MSRPFailed(e) ? MSRPUndefined() : MSRPNumber(static_cast<double>(found));
}

V match(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  MSRPText pattern;
  if (!countWithin(v, 0, 1, e) || !textArgument(v, 0, MSRPText(), &pattern, e)) return MSRPUndefined();
  if (pattern.empty()) return makeArray({MSRPString(MSRPText())}, e);
  std::int64_t start = 0;
  MSRPText matched;
  if (!firstMatch(r, pattern, &start, &matched, e)) return MSRPNull();
  V text = MSRPString(std::move(matched), e);
  return MSRPFailed(e) ? MSRPUndefined() : makeArray({text}, e);
}

V search(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  MSRPText pattern;
  if (!countWithin(v, 0, 1, e) || !textArgument(v, 0, kUndefinedText, &pattern, e)) return MSRPUndefined();
  if (pattern.empty()) return MSRPNumber(0);
  std::int64_t start = 0;
  MSRPText matched;
  if (!firstMatch(r, pattern, &start, &matched, e)) return MSRPNumber(MSRPFailed(e) ? 0 : -1);
  return MSRPNumber(static_cast<double>(start));
}

V replace(const MSRPText& r, const Args& v, const Scope& s, Err& e) {
  MSRPText search;
  if (!countWithin(v, 0, 2, e) || !textArgument(v, 0, kUndefinedText, &search, e)) return MSRPUndefined();
  std::int64_t found = search.empty() ? 0 : indexOf(r, search, 0, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  if (found < 0) return MSRPString(r, e);
  MSRPText replacement;
  if (v.size() < 2) {
    replacement = kUndefinedText;
  } else if (auto function = MSRPAs<MSRPFunctionValue>(v[1])) {
    V searchValue = MSRPString(search, e);
    V receiver = MSRPFailed(e) ? nullptr : MSRPString(r, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    V result = function->invokeWithArguments({searchValue, MSRPNumber(static_cast<double>(found)), receiver}, s, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    replacement = result->stringValueOrError(e);
  } else {
    replacement = v[1]->stringValueOrError(e);
  }
  if (MSRPFailed(e)) return MSRPUndefined();
  auto at = static_cast<std::size_t>(found);
  std::size_t length = r.size() - search.size() + replacement.size();
  if (!textFits(length, e)) return MSRPUndefined();
  MSRPText out;
  out.reserve(length);
  out.append(r, 0, at).append(replacement).append(r, at + search.size());
  return MSRPString(std::move(out), e);
}

// A slice bound: negative counts from the end.
std::size_t sliceBound(double d, std::size_t length) {
  if (d < 0) d = std::max(d + static_cast<double>(length), 0.0);
  return static_cast<std::size_t>(std::min(d, static_cast<double>(length)));
}

V slice(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  std::optional<double> start, end;
  if (!countWithin(v, 0, 2, e) || !integerArgument(v, 0, &start, e) || !integerArgument(v, 1, &end, e)) {
    return MSRPUndefined();
  }
  std::size_t from = sliceBound(start.value_or(0), r.size());
  std::size_t to = end ? sliceBound(*end, r.size()) : r.size();
  return MSRPString(to > from ? r.substr(from, to - from) : MSRPText(), e);
}

V substring(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  std::optional<double> start, end;
  if (!countWithin(v, 0, 2, e) || !integerArgument(v, 0, &start, e) || !integerArgument(v, 1, &end, e)) {
    return MSRPUndefined();
  }
  // Clamped before any conversion: a huge or infinite bound is the length, never a wrapped count.
  auto from = static_cast<std::size_t>(clampToLength(start.value_or(0), r.size()));
  auto to = static_cast<std::size_t>(clampToLength(end.value_or(static_cast<double>(r.size())), r.size()));
  if (from > to) std::swap(from, to);
  return MSRPString(r.substr(from, to - from), e);
}

V split(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  if (!countWithin(v, 0, 2, e)) return MSRPUndefined();
  if (r.empty() || v.empty()) return makeArray({MSRPString(r, e)}, e);
  MSRPText separator = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (v.size() > 1) {
    double d = v[1]->doubleValueOrError(e);
    if (MSRPFailed(e)) return MSRPUndefined();
    limit = MSRPToUint32(d);
  }
  Args pieces;
  auto add = [&](MSRPText piece) {
    if (pieces.size() >= state().limits.maxArraySlots) {
      MSRPSetError(e, kMSRPErrorResourceLimit);
      return false;
    }
    pieces.push_back(MSRPString(std::move(piece), e));
    return !MSRPFailed(e);
  };
  if (separator.empty()) {
    for (std::size_t i = 0; i < r.size() && pieces.size() < limit; ++i) {
      if (!add(MSRPText(1, r[i]))) return MSRPUndefined();
    }
    return makeArray(std::move(pieces), e);
  }
  // One search for every piece: each pays for the stretch up to its separator.
  TextSearch search;
  if (!search.prepare(separator.data(), separator.size(), e)) return MSRPUndefined();
  std::size_t position = 0;
  while (pieces.size() < limit) {
    std::int64_t found = search.find(r.data(), r.size(), position, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    if (found < 0) {
      if (!add(r.substr(position))) return MSRPUndefined();
      break;
    }
    if (!add(r.substr(position, static_cast<std::size_t>(found) - position))) return MSRPUndefined();
    position = static_cast<std::size_t>(found) + separator.size();
  }
  return makeArray(std::move(pieces), e);
}

// Case mapping through ICU; `locale` "" is the root locale, nullptr the current one. The result's
// length is learnt first, so a text that grows past the bound is refused before it is made.
V mapCase(const MSRPText& r, const Args& v, Err& e, bool upper, const char* locale) {
  if (!countWithin(v, 0, 0, e)) return MSRPUndefined();
  if (r.empty()) return MSRPString(MSRPText());
  if (!chargeUnits(r.size() * 2, e)) return MSRPUndefined();
  auto convert = upper ? u_strToUpper : u_strToLower;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = convert(nullptr, 0, r.data(), static_cast<int32_t>(r.size()), locale, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(e, kMSRPErrorResourceLimit);
  if (!textFits(static_cast<std::size_t>(needed), e)) return MSRPUndefined();
  MSRPText out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  convert(out.data(), needed, r.data(), static_cast<int32_t>(r.size()), locale, &status);
  if (U_FAILURE(status)) return fail(e, kMSRPErrorResourceLimit);
  return MSRPString(std::move(out), e);
}

V toLowerCase(const MSRPText& r, const Args& v, const Scope&, Err& e) { return mapCase(r, v, e, false, ""); }
V toUpperCase(const MSRPText& r, const Args& v, const Scope&, Err& e) { return mapCase(r, v, e, true, ""); }
V toLocaleLowerCase(const MSRPText& r, const Args& v, const Scope&, Err& e) { return mapCase(r, v, e, false, nullptr); }
V toLocaleUpperCase(const MSRPText& r, const Args& v, const Scope&, Err& e) { return mapCase(r, v, e, true, nullptr); }

V toString(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  if (!countWithin(v, 0, 0, e)) return MSRPUndefined();
  return MSRPString(r, e);
}

// Space separators, tab, U+000A to U+000D and U+0085.
bool isTrimmed(char16_t c) {
  return c == 0x9 || (c >= 0xA && c <= 0xD) || c == 0x85 || u_charType(c) == U_SPACE_SEPARATOR;
}

V trim(const MSRPText& r, const Args& v, const Scope&, Err& e) {
  if (!countWithin(v, 0, 0, e) || !chargeUnits(r.size(), e)) return MSRPUndefined();
  std::size_t begin = 0, end = r.size();
  while (begin < end && isTrimmed(r[begin])) ++begin;
  while (end > begin && isTrimmed(r[end - 1])) --end;
  return MSRPString(r.substr(begin, end - begin), e);
}

}  // namespace

MSRPStringCommandEvaluator::MSRPStringCommandEvaluator()
    : handlers_{{u"charAt", charAt},
                {u"concat", concat},
                {u"hasOwnProperty", hasOwnProperty},
                {u"indexOf", indexOfMethod},
                {u"lastIndexOf", lastIndexOfMethod},
                {u"match", match},
                {u"replace", replace},
                {u"search", search},
                {u"slice", slice},
                {u"split", split},
                {u"substring", substring},
                {u"toLowerCase", toLowerCase},
                {u"toLocaleLowerCase", toLocaleLowerCase},
                {u"toUpperCase", toUpperCase},
                {u"toLocaleUpperCase", toLocaleUpperCase},
                {u"toString", toString},
                {u"trim", trim}} {}

const MSRPStringCommandEvaluator& MSRPStringCommandEvaluator::sharedInstance() {
  static const MSRPStringCommandEvaluator* instance = new MSRPStringCommandEvaluator();
  return *instance;
}

MSRPValue MSRPStringCommandEvaluator::evaluateCommand(const MSRPText& name, const MSRPText& receiver,
                                                      const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                      platform::Error& error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail(error, kMSRPErrorNoMethod);
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  return it->second(receiver, values, scope, error);
}

MSRPValue MSRPStringValue::applyWithName(const MSRPText& name, const MSRPValues& arguments,
                                         const MSRPScopePtr& scope, platform::Error& error) {
  return MSRPStringCommandEvaluator::sharedInstance().evaluateCommand(name, value, arguments, scope, error);
}

}  // namespace analytics
