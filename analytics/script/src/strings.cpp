#include "analytics/script/strings.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/ucpmap.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/script/runtime.h"
#include "analytics/script/src/thread_state.h"
#include "platform/foundation/thread_annotations.h"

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

// What the judge knows of the character data the compiler builds classes from, read from ICU once per
// process: how many code points each general category and script holds, the sets behind "\s", "\d"
// and "\w", and how many code points have case variants at all.
class CharacterCounts {
 public:
  static const CharacterCounts& shared() {
    static const CharacterCounts* counts = new CharacterCounts();
    return *counts;
  }

  std::int64_t categories(std::uint32_t mask) const {
    std::int64_t n = 0;
    for (std::size_t c = 0; c < categories_.size(); ++c) {
      if (mask & (1u << c)) n += categories_[c];
    }
    return n;
  }
  std::int64_t script(std::int32_t value) const {
    return value >= 0 && static_cast<std::size_t>(value) < scripts_.size() ? scripts_[static_cast<std::size_t>(value)]
                                                                            : kAllCodePoints;
  }
  // The code points of a binary property (not one of strings); the whole code space when unknown.
  std::int64_t binary(UProperty property) const {
    if (property < UCHAR_BINARY_START || property >= UCHAR_BINARY_LIMIT) return kAllCodePoints;
    std::atomic<std::int64_t>& known = binaries_[static_cast<std::size_t>(property - UCHAR_BINARY_START)];
    std::int64_t n = known.load(std::memory_order_relaxed);
    if (n >= 0) return n;
    UErrorCode status = U_ZERO_ERROR;
    const USet* set = u_getBinaryPropertySet(property, &status);
    n = U_SUCCESS(status) && set ? uset_size(set) : kAllCodePoints;
    known.store(n, std::memory_order_relaxed);
    return n;
  }
  // The code points whose value of the enumerated property `property` is `value` (a block, a line
  // break class, a combining class...); the whole code space when the judge cannot tell. Each
  // property's counts are read on its first use.
  std::int64_t enumerated(UProperty property, std::int32_t value) const {
    if (property < UCHAR_INT_START || property >= UCHAR_INT_LIMIT || value < 0) return kAllCodePoints;
    EnumeratedCounts& counts = enumerated_[static_cast<std::size_t>(property - UCHAR_INT_START)];
    std::call_once(counts.once, [&] {
      counts.read = countValues(property, [&](std::uint32_t v, std::int64_t n) {
        if (v >= counts.values.size()) counts.values.resize(static_cast<std::size_t>(v) + 1, 0);
        counts.values[v] += n;
      });
    });
    if (!counts.read) return kAllCodePoints;
    return static_cast<std::size_t>(value) < counts.values.size() ? counts.values[static_cast<std::size_t>(value)] : 0;
  }
  // The code points whose script extensions hold `script`, read on first use.
  std::int64_t scriptExtension(std::int32_t script) const {
    if (script < 0 || static_cast<std::size_t>(script) >= scripts_.size()) return kAllCodePoints;
    std::atomic<std::int64_t>& known = scriptExtensions_[static_cast<std::size_t>(script)];
    std::int64_t n = known.load(std::memory_order_relaxed);
    if (n >= 0) return n;
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    if (set) uset_applyIntPropertyValue(set, UCHAR_SCRIPT_EXTENSIONS, script, &status);
    n = set && U_SUCCESS(status) ? uset_size(set) : kAllCodePoints;
    if (set) uset_close(set);
    known.store(n, std::memory_order_relaxed);
    return n;
  }
  // The code points of "property=value" for a property whose values are not named (the age, the
  // numeric value), through the set the character data builds for it, as the compiler builds it: the
  // whole code space when that fails. The sizes of the first few hundred such texts are kept.
  std::int64_t valueSet(UProperty property, const std::string& value) const {
    const std::string key = std::to_string(static_cast<int>(property)) + "=" + value;
    {
      platform::MutexLock lock(mutex_);
      if (auto it = valueSets_.find(key); it != valueSets_.end()) return it->second;
    }
    const char* name = u_getPropertyName(property, U_LONG_PROPERTY_NAME);
    if (!name) return kAllCodePoints;
    const std::u16string name16(name, name + std::char_traits<char>::length(name));
    const std::u16string value16(value.begin(), value.end());
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    if (set) {
      uset_applyPropertyAlias(set, name16.data(), static_cast<int32_t>(name16.size()), value16.data(),
                              static_cast<int32_t>(value16.size()), &status);
    }
    const std::int64_t n = set && U_SUCCESS(status) ? uset_size(set) : kAllCodePoints;
    if (set) uset_close(set);
    platform::MutexLock lock(mutex_);
    if (valueSets_.size() < kKeptValueSets) valueSets_.emplace(key, n);
    return n;
  }
  std::int64_t space() const { return space_; }
  std::int64_t digit() const { return categories(U_GC_ND_MASK); }
  // An upper bound of "\w" (a union of these).
  std::int64_t word() const { return word_; }
  std::int64_t caseSensitive() const { return caseSensitive_; }

 private:
  CharacterCounts() {
    categories_.fill(0);
    countValues(UCHAR_GENERAL_CATEGORY, [this](std::uint32_t v, std::int64_t n) {
      if (v < categories_.size()) categories_[v] += n;
    });
    scripts_.assign(static_cast<std::size_t>(std::max(u_getIntPropertyMaxValue(UCHAR_SCRIPT), 0)) + 1, 0);
    countValues(UCHAR_SCRIPT, [this](std::uint32_t v, std::int64_t n) {
      if (v < scripts_.size()) scripts_[v] += n;
    });
    for (auto& b : binaries_) b.store(-1, std::memory_order_relaxed);
    scriptExtensions_ = std::make_unique<std::atomic<std::int64_t>[]>(scripts_.size());
    for (std::size_t i = 0; i < scripts_.size(); ++i) scriptExtensions_[i].store(-1, std::memory_order_relaxed);
    space_ = binary(UCHAR_WHITE_SPACE);
    word_ = binary(UCHAR_ALPHABETIC) + categories(U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) + 2;
    caseSensitive_ = binary(UCHAR_CASE_SENSITIVE);
  }

  // False when the property's map cannot be read (nothing was added).
  template <typename Add>
  static bool countValues(UProperty property, Add add) {
    UErrorCode status = U_ZERO_ERROR;
    const UCPMap* map = u_getIntPropertyMap(property, &status);
    if (U_FAILURE(status) || !map) return false;
    uint32_t value = 0;
    for (UChar32 start = 0, end = 0; start <= 0x10FFFF; start = end + 1) {
      end = ucpmap_getRange(map, start, UCPMAP_RANGE_NORMAL, 0, nullptr, nullptr, &value);
      if (end < start) break;
      add(value, static_cast<std::int64_t>(end - start) + 1);
    }
    return true;
  }

  struct EnumeratedCounts {
    std::once_flag once;
    bool read = false;
    std::vector<std::int64_t> values;
  };
  static constexpr std::size_t kKeptValueSets = 256;

  std::array<std::int64_t, U_CHAR_CATEGORY_COUNT> categories_{};
  std::vector<std::int64_t> scripts_;
  mutable std::array<std::atomic<std::int64_t>, UCHAR_BINARY_LIMIT - UCHAR_BINARY_START> binaries_;
  mutable std::array<EnumeratedCounts, UCHAR_INT_LIMIT - UCHAR_INT_START> enumerated_;
  std::unique_ptr<std::atomic<std::int64_t>[]> scriptExtensions_;
  mutable platform::Mutex mutex_;
  mutable std::unordered_map<std::string, std::int64_t> valueSets_ PL_GUARDED_BY(mutex_);
  std::int64_t space_ = kAllCodePoints;
  std::int64_t word_ = kAllCodePoints;
  std::int64_t caseSensitive_ = kAllCodePoints;
};

// White space that free spacing skips.
bool freeSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029;
}

// The index of the next unit at or after `i` that is neither white space, nor a "#" comment, nor an
// empty quote ("\Q\E"), as free spacing reads them: what may stand between the units of a flag group.
std::size_t skipFreeSpacing(const MSRPText& pattern, std::size_t i) {
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (freeSpace(c)) {
      ++i;
    } else if (c == u'#') {
      while (i < pattern.size() && pattern[i] != u'\n' && pattern[i] != u'\r' && pattern[i] != 0x85 &&
             pattern[i] != 0x2028) {
        ++i;
      }
    } else if (c == u'\\' && pattern.compare(i, 4, u"\\Q\\E") == 0) {
      i += 4;
    } else if (c == u'\\' && i + 1 < pattern.size() && pattern[i + 1] == u'E') {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The units after the backslash at `i` that its escape takes from the scan: the one it escapes, and
// for a control character ("\cX") the one after that as well, whatever it is ("\c\" is a control
// character, so a "[" or "(" after it opens a class or a group).
std::size_t escapeTail(const MSRPText& pattern, std::size_t i) {
  return i + 1 < pattern.size() && pattern[i + 1] == u'c' ? 2 : 1;
}

// Whether a flag group may turn `flag` on anywhere in `pattern` ("i" case folding, "x" free spacing).
// Patterns compile without flags, so only a flag group turns one on: an "(" that no backslash escapes,
// a "?", then flag letters with the flag before any "-" ("(?i)", "(?xi:", "(?i-x)"). Free spacing may
// put white space, comments and empty quotes between them ("( ?i)"); they are skipped whatever the
// flags, and an "(" in a class, a quote or a comment counts as well, so the judge may see a flag where
// there is none but never misses one.
bool mayTurnOn(const MSRPText& pattern, char16_t flag) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'\\') {
      i += escapeTail(pattern, i);  // the escaped units are not the start of anything
      continue;
    }
    if (pattern[i] != u'(') continue;
    std::size_t j = skipFreeSpacing(pattern, i + 1);
    if (j >= pattern.size() || pattern[j] != u'?') continue;
    for (j = skipFreeSpacing(pattern, j + 1); j < pattern.size(); j = skipFreeSpacing(pattern, j + 1)) {
      const char16_t c = pattern[j];
      if (c == flag) return true;
      if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) break;
    }
  }
  return false;
}

// A property class as the compiler builds it: the CPU time building it takes (the properties of emoji
// sequences build thousands of strings, and close them over case variants too), how many code points
// it holds (what folding closes over; the whole code space when the judge cannot tell), and whether
// the compiler closes it over case variants itself under folding (it does for every name but three it
// reads its own way: a block named "In...", "word" and "all").
struct PropertyJudgement {
  std::int64_t buildMicroseconds = kMSRPRegexPropertyMicroseconds;
  std::int64_t codePoints = kAllCodePoints;
  bool closedItself = true;
};

bool sequenceProperty(UProperty p) { return p >= UCHAR_BASIC_EMOJI && p <= UCHAR_RGI_EMOJI; }

// Each property of emoji sequences by what it was measured to take; the keycap and tag sequences are
// a few dozen strings, as quick as any property.
std::int64_t sequencePropertyMicroseconds(UProperty p) {
  switch (p) {
    case UCHAR_RGI_EMOJI:
    case UCHAR_RGI_EMOJI_ZWJ_SEQUENCE:
    case UCHAR_RGI_EMOJI_MODIFIER_SEQUENCE:
      return kMSRPRegexSequencePropertyMicroseconds;
    case UCHAR_RGI_EMOJI_FLAG_SEQUENCE:
      return kMSRPRegexFlagSequencePropertyMicroseconds;
    case UCHAR_BASIC_EMOJI:
      return kMSRPRegexBasicEmojiPropertyMicroseconds;
    default:
      return kMSRPRegexPropertyMicroseconds;
  }
}

PropertyJudgement sized(std::int64_t codePoints) { return PropertyJudgement{kMSRPRegexPropertyMicroseconds, codePoints}; }

PropertyJudgement judgeBinary(UProperty property) {
  if (sequenceProperty(property)) return PropertyJudgement{sequencePropertyMicroseconds(property), kAllCodePoints};
  return sized(CharacterCounts::shared().binary(property));
}

// Whether `name` is `plain` as the character data compares names: case, "_" and "-" aside (spaces are
// already gone).
bool looselyNamed(std::string_view name, std::string_view plain) {
  std::size_t j = 0;
  for (const char c : name) {
    if (c == '_' || c == '-') continue;
    if (j >= plain.size() || (c | 0x20) != plain[j]) return false;
    ++j;
  }
  return j == plain.size();
}

bool startsWithLoosely(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size()) return false;  // the compiler wants something after it
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((name[i] | 0x20) != prefix[i]) return false;
  }
  return true;
}

// A name alone as the character data reads it: a general category, else a script, else a binary
// property, else "Any", "ASCII" or "Assigned".
std::optional<PropertyJudgement> judgeName(const std::string& name) {
  const CharacterCounts& counts = CharacterCounts::shared();
  const std::int32_t category = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (category != UCHAR_INVALID_CODE) return sized(counts.categories(static_cast<std::uint32_t>(category)));
  const std::int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (script != UCHAR_INVALID_CODE) return sized(counts.script(script));
  const UProperty property = u_getPropertyEnum(name.c_str());
  if (property >= UCHAR_BINARY_START && property < UCHAR_BINARY_LIMIT) return judgeBinary(property);
  if (looselyNamed(name, "any")) return sized(kAllCodePoints);
  if (looselyNamed(name, "ascii")) return sized(0x80);
  if (looselyNamed(name, "assigned")) return sized(kAllCodePoints - counts.categories(U_GC_CN_MASK));
  return std::nullopt;
}

// "property=value" as the character data reads it: a general category or a script by name, an
// enumerated property (a block, a combining class by name or number...) or a binary one ("=No" holds
// what the property does not) by value, the script extensions by script, a character name (one code
// point), an age or a numeric value through the set it names. `spaced` says the text had spaces (the
// compiler may keep them): an age or a numeric value is then not sized.
std::optional<PropertyJudgement> judgeNameAndValue(const std::string& propertyName, const std::string& value,
                                                   bool spaced) {
  const CharacterCounts& counts = CharacterCounts::shared();
  const UProperty property = u_getPropertyEnum(propertyName.c_str());
  if (sequenceProperty(property)) return PropertyJudgement{sequencePropertyMicroseconds(property), kAllCodePoints};
  if (property == UCHAR_GENERAL_CATEGORY || property == UCHAR_GENERAL_CATEGORY_MASK) {
    const std::int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, value.c_str());
    if (mask == UCHAR_INVALID_CODE) return std::nullopt;
    return sized(counts.categories(static_cast<std::uint32_t>(mask)));
  }
  if (property >= UCHAR_BINARY_START && property < UCHAR_BINARY_LIMIT) {
    const std::int32_t truth = u_getPropertyValueEnum(property, value.c_str());
    if (truth == UCHAR_INVALID_CODE) return std::nullopt;
    const std::int64_t holding = counts.binary(property);
    return sized(truth != 0 ? holding : kAllCodePoints - std::min(holding, kAllCodePoints));
  }
  if (property == UCHAR_SCRIPT) {
    const std::int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, value.c_str());
    if (script == UCHAR_INVALID_CODE) return std::nullopt;
    return sized(counts.script(script));
  }
  if (property >= UCHAR_INT_START && property < UCHAR_INT_LIMIT) {
    std::int32_t v = u_getPropertyValueEnum(property, value.c_str());
    if (v == UCHAR_INVALID_CODE && (property == UCHAR_CANONICAL_COMBINING_CLASS ||
                                    property == UCHAR_LEAD_CANONICAL_COMBINING_CLASS ||
                                    property == UCHAR_TRAIL_CANONICAL_COMBINING_CLASS)) {
      // A combining class may be given by its number.
      if (value.empty() || value.size() > 3 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) > 255) {
        return std::nullopt;
      }
      v = std::stoi(value);
    }
    if (v == UCHAR_INVALID_CODE) return std::nullopt;
    return sized(counts.enumerated(property, v));
  }
  switch (property) {
    case UCHAR_SCRIPT_EXTENSIONS: {
      const std::int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, value.c_str());
      if (script == UCHAR_INVALID_CODE) return std::nullopt;
      return sized(counts.scriptExtension(script));
    }
    case UCHAR_NAME:
      // Looked up through the table of names, as "\N{..}" is.
      return PropertyJudgement{std::max(kMSRPRegexPropertyMicroseconds, kMSRPRegexCharacterNameMicroseconds), 1};
    case UCHAR_AGE:
    case UCHAR_NUMERIC_VALUE:
      if (spaced) return std::nullopt;
      return sized(counts.valueSet(property, value));
    default:
      return std::nullopt;
  }
}

// The property named by `name` (the text between "\p{" and "}", or "[:" and ":]"), read as the
// compiler reads it: first as the character data reads a name (alone, or "property=value"); failing
// that, "word" (the set of "\w"), "all" (every code point), "In" and a block's name (Java's form),
// "Is" and a name alone (a category or a script; "IsAssigned" closed over case before it is negated:
// what is unassigned), or a "java..." name (sets of Java's character classes, not sized). The data is
// resolved loosely (case, spaces, "_" and "-" aside), and so is the judge, through ICU's own tables,
// and the forms the compiler reads its own way are taken in either case, so the judge may size a name
// the compiler refuses but never misses one it takes. A name with anything else in it (an escape, a
// quote or a comment may spell a name out of other units) is judged the dearest of the emoji sequence
// properties, holding every code point; one the judge cannot read holds every code point.
PropertyJudgement judgeProperty(std::u16string_view name) {
  std::string ascii;
  bool spaced = false;
  for (const char16_t c : name) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                       c == u'_' || c == u'-' || c == u'=' || c == u'.' || c == u' ';
    if (!plain) return PropertyJudgement{kMSRPRegexSequencePropertyMicroseconds, kAllCodePoints};
    if (c != u' ') ascii.push_back(static_cast<char>(c));  // free spacing drops them too
    spaced = spaced || c == u' ';
  }
  if (const std::size_t equals = ascii.find('='); equals != std::string::npos) {
    // The compiler's own forms take no value.
    return judgeNameAndValue(ascii.substr(0, equals), ascii.substr(equals + 1), spaced).value_or(PropertyJudgement{});
  }
  if (auto judged = judgeName(ascii)) return *judged;
  const CharacterCounts& counts = CharacterCounts::shared();
  if (looselyNamed(ascii, "word")) return PropertyJudgement{kMSRPRegexPropertyMicroseconds, counts.word(), false};
  if (looselyNamed(ascii, "all")) return PropertyJudgement{kMSRPRegexPropertyMicroseconds, kAllCodePoints, false};
  if (startsWithLoosely(ascii, "in")) {
    const std::int32_t block = u_getPropertyValueEnum(UCHAR_BLOCK, ascii.c_str() + 2);
    if (block != UCHAR_INVALID_CODE) {
      return PropertyJudgement{kMSRPRegexPropertyMicroseconds, counts.enumerated(UCHAR_BLOCK, block), false};
    }
  }
  if (startsWithLoosely(ascii, "is")) {
    const std::string rest = ascii.substr(2);
    if (looselyNamed(rest, "assigned")) return sized(counts.categories(U_GC_CN_MASK));
    if (looselyNamed(rest, "titlecase")) return sized(counts.categories(U_GC_LT_MASK));
    if (auto judged = judgeName(rest)) return *judged;
  }
  if (startsWithLoosely(ascii, "java")) return sized(kAllCodePoints);
  return PropertyJudgement{};
}

// The property whose name starts at `from` and runs to the first "}" (a missing one is a pattern the
// compiler refuses at once); `after` is set past it.
PropertyJudgement judgeBracedProperty(const MSRPText& pattern, std::size_t from, std::size_t* after) {
  const std::size_t end = pattern.find(u'}', from);
  *after = end == MSRPText::npos ? pattern.size() : end + 1;
  if (end == MSRPText::npos) return PropertyJudgement{};
  return judgeProperty(std::u16string_view(pattern).substr(from, end - from));
}

// The index of the next unit at or after `i` that a class reads: under free spacing the compiler skips
// white space between its members (so a space may even stand inside a range: "[a - z]").
std::size_t skipClassSpace(const MSRPText& pattern, std::size_t i, bool freeSpacing) {
  while (freeSpacing && i < pattern.size() && freeSpace(pattern[i])) ++i;
  return i;
}

// The index of the next unit at or after `i` that the compiler reads as a character of a bracket
// property's syntax: past empty quotes ("\Q\E", or an "\E" alone) and, under free spacing, past white
// space and comments too.
std::size_t skipIgnored(const MSRPText& pattern, std::size_t i, bool freeSpacing) {
  if (freeSpacing) return skipFreeSpacing(pattern, i);
  while (i + 1 < pattern.size() && pattern[i] == u'\\') {
    if (pattern[i + 1] == u'E') {
      i += 2;
    } else if (pattern.compare(i, 4, u"\\Q\\E") == 0) {
      i += 4;
    } else {
      break;
    }
  }
  return i;
}

// A class of one property in the bracket form ("[:Letter:]", "[:^Letter:]"): the property, whether it
// is negated, and whether ":]" closes its name, the compiler's test of the form (`end` is then the
// index after it). The compiler reads the name to its first ":", skipping what free spacing skips; the
// judge takes the units as they stand, so white space other than a space, a quote or a comment makes
// a name the judge cannot read (judged dearest).
struct BracketProperty {
  PropertyJudgement property;
  bool negated = false;
  bool closed = false;
  std::size_t end = 0;
};

std::optional<BracketProperty> bracketPropertyAt(const MSRPText& pattern, std::size_t open, bool freeSpacing) {
  std::size_t i = skipIgnored(pattern, open + 1, freeSpacing);
  if (i >= pattern.size() || pattern[i] != u':') return std::nullopt;
  BracketProperty bracket;
  i = skipIgnored(pattern, i + 1, freeSpacing);
  if (i < pattern.size() && pattern[i] == u'^') {
    bracket.negated = true;
    ++i;
  }
  const std::size_t colon = pattern.find(u':', i);
  if (colon == MSRPText::npos) return bracket;
  bracket.property = judgeProperty(std::u16string_view(pattern).substr(i, colon - i));
  const std::size_t close = skipIgnored(pattern, colon + 1, freeSpacing);
  bracket.closed = close < pattern.size() && pattern[close] == u']';
  bracket.end = close + 1;
  return bracket;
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

// A character that stands for itself in a class: not syntax (an escape, a nested class, a range or set
// operator, a negation, a string), and under free spacing neither white space (skipped) nor "#" (a
// comment).
bool plainClassCharacter(char32_t c, bool freeSpacing) {
  if (c < 0x80) {
    constexpr std::u16string_view kSyntax = u"\\[]&-^{}$";
    if (kSyntax.find(static_cast<char16_t>(c)) != std::u16string_view::npos) return false;
    if (c == u'#') return !freeSpacing;
  }
  return c > 0xFFFF || !freeSpacing || !freeSpace(static_cast<char16_t>(c));
}

int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The value of `low` to `high` hexadecimal digits from `i`; `after` is set past them.
std::optional<char32_t> hexDigits(const MSRPText& pattern, std::size_t i, int low, int high, std::size_t* after) {
  char32_t value = 0;
  int digits = 0;
  for (; digits < high && i < pattern.size() && hexDigit(pattern[i]) >= 0; ++digits, ++i) {
    value = value * 16 + static_cast<char32_t>(hexDigit(pattern[i]));
  }
  if (digits < low) return std::nullopt;
  *after = i;
  return value;
}

// The code point an escape at `i` (its backslash) stands for when it stands for one character, read as
// the compiler reads it: a control character ("\a", "\e", "\f", "\n", "\r", "\t", "\cX" for the low five
// bits of X), a hexadecimal code ("\xh", "\xhh", "\x{h...}", "\uhhhh", "\Uhhhhhhhh"), an octal one ("\0"
// and up to three octal digits, as long as the value stays within a byte), or escaped punctuation or
// white space. `after` is set past it. Nothing for any other escape, for a malformed one (the compiler
// refuses it) and for a lead surrogate (the compiler joins it with a trail surrogate after it, escaped
// or not, into a code point the judge would have to follow).
std::optional<char32_t> literalEscape(const MSRPText& pattern, std::size_t i, std::size_t* after) {
  if (i + 1 >= pattern.size()) return std::nullopt;
  const char16_t e = pattern[i + 1];
  std::optional<char32_t> value;
  *after = i + 2;
  switch (e) {
    case u'a': value = 0x07; break;
    case u'e': value = 0x1B; break;
    case u'f': value = 0x0C; break;
    case u'n': value = 0x0A; break;
    case u'r': value = 0x0D; break;
    case u't': value = 0x09; break;
    case u'c':
      if (i + 2 < pattern.size()) {
        std::size_t units = 0;
        value = codePointAt(pattern, i + 2, &units) & 0x1F;
        *after = i + 2 + units;
      }
      break;
    case u'x':
      if (i + 2 < pattern.size() && pattern[i + 2] == u'{') {
        std::size_t end = 0;
        value = hexDigits(pattern, i + 3, 1, 7, &end);
        if (!value || end >= pattern.size() || pattern[end] != u'}' || *value > 0x10FFFF) return std::nullopt;
        *after = end + 1;
      } else {
        value = hexDigits(pattern, i + 2, 1, 2, after);
      }
      break;
    case u'u':
      value = hexDigits(pattern, i + 2, 4, 4, after);
      break;
    case u'U':
      value = hexDigits(pattern, i + 2, 8, 8, after);
      if (value && *value > 0x10FFFF) return std::nullopt;
      break;
    case u'0': {
      // A digit that would take the value past a byte is left to stand for itself.
      char32_t octal = 0;
      std::size_t j = i + 2;
      for (; j < i + 5 && j < pattern.size() && pattern[j] >= u'0' && pattern[j] <= u'7'; ++j) {
        const char32_t next = octal * 8 + (pattern[j] - u'0');
        if (next > 0xFF) break;
        octal = next;
      }
      if (j == i + 2) return std::nullopt;
      value = octal;
      *after = j;
      break;
    }
    default:
      if (e < 0x80 && !((e >= u'a' && e <= u'z') || (e >= u'A' && e <= u'Z') || (e >= u'0' && e <= u'9'))) {
        value = e;
      }
      break;
  }
  if (!value || (*value <= 0xFFFF && U16_IS_LEAD(static_cast<char16_t>(*value)))) return std::nullopt;
  return value;
}

// The single character a class member at `i` stands for (a plain character or a literal escape), with
// `after` set past it; nothing for another kind of member.
std::optional<char32_t> classCharacterAt(const MSRPText& pattern, std::size_t i, bool freeSpacing, std::size_t* after) {
  if (i >= pattern.size()) return std::nullopt;
  if (pattern[i] == u'\\') return literalEscape(pattern, i, after);
  std::size_t units = 0;
  const char32_t c = codePointAt(pattern, i, &units);
  if (!plainClassCharacter(c, freeSpacing)) return std::nullopt;
  *after = i + units;
  return c;
}

// A class as the judge sizes it: the code points it holds before its negation (what folding closes
// over: the compiler closes a class, then negates it), whether it is negated, and where it ends.
struct ClassJudgement {
  std::int64_t content = 0;
  bool negated = false;
  std::size_t end = 0;  // the index after its "]"
};

// Classes nested deeper than this are not sized.
constexpr int kSizedClassDepth = 16;

// The class opening at `open` (its "["), sized by its members as the compiler reads them with free
// spacing off or on: characters (plain, escaped or given by code) and ranges of them, "\s", "\d", "\w"
// and property classes by the sets they stand for, nested classes by what they hold after their
// negation (a negated one holds nearly every code point); a class of one bracket property by what it
// holds after its negation. Nothing when the class takes another form (another escape, a set
// operation, a comment, a string, no closing bracket): the caller then judges it to hold every code
// point.
std::optional<ClassJudgement> judgeClass(const MSRPText& pattern, std::size_t open, int depth, bool freeSpacing) {
  if (depth > kSizedClassDepth) return std::nullopt;
  if (const std::optional<BracketProperty> bracket = bracketPropertyAt(pattern, open, freeSpacing)) {
    if (!bracket->closed) return std::nullopt;
    return ClassJudgement{bracket->negated ? kAllCodePoints : bracket->property.codePoints, false, bracket->end};
  }
  const CharacterCounts& counts = CharacterCounts::shared();
  auto skip = [&](std::size_t i) { return skipClassSpace(pattern, i, freeSpacing); };
  ClassJudgement judged;
  std::size_t i = skip(open + 1);
  if (i < pattern.size() && pattern[i] == u'^') {
    judged.negated = true;
    i = skip(i + 1);
  }
  bool empty = true;
  // The last character, when a "-" after it would make a range from it.
  char32_t rangeStart = 0;
  bool inRange = false;
  auto add = [&](std::int64_t codePoints) {
    judged.content = std::min(judged.content + codePoints, kAllCodePoints);
    empty = false;
  };
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (c == u']') {
      if (empty) return std::nullopt;
      judged.end = i + 1;
      return judged;
    }
    if (c == u'-') {
      const std::size_t next = skip(i + 1);
      const bool last = next < pattern.size() && pattern[next] == u']';
      if (inRange && !last) {
        std::size_t after = 0;
        const std::optional<char32_t> end = classCharacterAt(pattern, next, freeSpacing, &after);
        if (!end) return std::nullopt;
        // The start was counted on its own.
        add(*end > rangeStart ? static_cast<std::int64_t>(*end - rangeStart)
                              : static_cast<std::int64_t>(rangeStart - *end));
        inRange = false;
        i = skip(after);
        continue;
      }
      // A "-" first or last is itself.
      if (!last && !empty) return std::nullopt;
      add(1);
      inRange = false;
      i = next;
      continue;
    }
    inRange = false;
    if (c == u'[') {
      const std::optional<ClassJudgement> nested = judgeClass(pattern, i, depth + 1, freeSpacing);
      if (!nested) return std::nullopt;
      add(nested->negated ? kAllCodePoints : nested->content);
      i = skip(nested->end);
      continue;
    }
    if (c == u'\\' && i + 1 < pattern.size()) {
      const char16_t e = pattern[i + 1];
      if (e == u'p' || e == u'P') {
        const std::size_t brace = skipFreeSpacing(pattern, i + 2);
        if (brace >= pattern.size() || pattern[brace] != u'{') return std::nullopt;
        std::size_t after = 0;
        const PropertyJudgement property = judgeBracedProperty(pattern, brace + 1, &after);
        add(e == u'P' ? kAllCodePoints : property.codePoints);
        i = skip(after);
        continue;
      }
      if (e == u's' || e == u'd' || e == u'w') {
        add(e == u's' ? counts.space() : e == u'd' ? counts.digit() : counts.word());
        i = skip(i + 2);
        continue;
      }
    }
    std::size_t after = 0;
    const std::optional<char32_t> character = classCharacterAt(pattern, i, freeSpacing, &after);
    if (!character) return std::nullopt;
    add(1);
    rangeStart = *character;
    inRange = true;
    i = skip(after);
  }
  return std::nullopt;
}

// The code points a class opening at `open` is closed over, when the judge can size it: free spacing
// changes what a class holds ("[a - z]"), so where it may be on, the class is sized both ways and
// judged by the larger.
std::optional<std::int64_t> classContent(const MSRPText& pattern, std::size_t open, bool mayFreeSpace) {
  const std::optional<ClassJudgement> plain = judgeClass(pattern, open, 0, false);
  if (!plain || !mayFreeSpace) return plain ? std::optional<std::int64_t>(plain->content) : std::nullopt;
  const std::optional<ClassJudgement> spaced = judgeClass(pattern, open, 0, true);
  if (!spaced) return std::nullopt;
  return std::max(plain->content, spaced->content);
}

}  // namespace

// The CPU time compiling `pattern` is judged to take, before it is compiled: a little per compile and
// per unit, a character name ("\N{..}") by its look-up, a shorthand that a class builds again by that,
// each property class by its kind (the dear emoji sequence properties at 60 ms, the others by what
// they measured), and with case folding possibly on, the closure of every class (each opening bracket,
// each property class the compiler closes itself) over the case variants of the code points it holds,
// as the character data counts them: a little per code point,
// more per code point that has case variants. Escapes are read left to right; a "[", "\p" or "\N"
// that the compiler would read as quoted text is judged all the same, what free spacing may skip is
// looked past, and a class the judge cannot size is judged to hold every code point, so nothing is
// judged below its cost.
std::int64_t MSRPJudgedPatternCompileMicroseconds(const MSRPText& pattern) {
  const bool folding = mayTurnOn(pattern, u'i');
  const bool mayFreeSpace = mayTurnOn(pattern, u'x');
  const std::int64_t caseSensitive = folding ? CharacterCounts::shared().caseSensitive() : 0;
  std::int64_t microseconds =
      kMSRPRegexCompileMicroseconds + static_cast<std::int64_t>(pattern.size()) * kMSRPRegexMicrosecondsPerPatternUnit;
  std::int64_t closed = 0;  // code points closed over case variants
  std::int64_t cased = 0;   // of which may have case variants
  auto close = [&](std::int64_t codePoints) {
    if (!folding) return;
    closed += codePoints;
    cased += std::min(codePoints, caseSensitive);
  };
  auto build = [&](const PropertyJudgement& property) {
    microseconds += property.buildMicroseconds;
    if (property.closedItself) close(property.codePoints);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (c == u'\\') {
      if (i + 1 < pattern.size()) {
        constexpr std::u16string_view kRebuilt = u"dDhHwW";
        if (pattern[i + 1] == u'N') microseconds += kMSRPRegexCharacterNameMicroseconds;
        if (kRebuilt.find(pattern[i + 1]) != std::u16string_view::npos) {
          microseconds += kMSRPRegexClassShorthandMicroseconds;
        }
      }
      if (i + 1 < pattern.size() && (pattern[i + 1] == u'p' || pattern[i + 1] == u'P')) {
        // The compiler reads the "{" as it reads any unit: free spacing may stand between.
        const std::size_t brace = skipFreeSpacing(pattern, i + 2);
        std::size_t after = 0;
        const bool named = brace < pattern.size() && pattern[brace] == u'{';
        build(named ? judgeBracedProperty(pattern, brace + 1, &after) : PropertyJudgement{});
      }
      i += escapeTail(pattern, i);  // the escaped units are not the start of anything
      continue;
    }
    if (c != u'[') continue;
    if (folding) close(classContent(pattern, i, mayFreeSpace).value_or(kAllCodePoints));
    if (const std::optional<BracketProperty> bracket = bracketPropertyAt(pattern, i, mayFreeSpace)) {
      build(bracket->property);
    }
  }
  return microseconds + closed * kMSRPRegexFoldedNanosecondsPerCodePoint / 1000 +
         cased * kMSRPRegexFoldedNanosecondsPerCasedCodePoint / 1000;
}

// A pattern compiled in this run, or the compiler's error for it.
struct MSRPCompiledPattern {
  std::unique_ptr<icu::RegexPattern> pattern;
  UErrorCode status = U_ZERO_ERROR;
};

namespace {

using CompiledPattern = MSRPCompiledPattern;

std::shared_ptr<const CompiledPattern> compiledPattern(const MSRPText& pattern, Err& e) {
  MSRPThreadState* thread = MSRPThisThreadState();
  if (!thread) throw std::bad_alloc();  // only after the thread's end
  MSRPPatternCache& cache = thread->patternCache;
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
  const std::int64_t judged = MSRPJudgedPatternCompileMicroseconds(pattern);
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
                {u"trim", trim}} {
  // The judge's character tables are read here, once, so that no run's clock pays for them.
  CharacterCounts::shared();
}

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
