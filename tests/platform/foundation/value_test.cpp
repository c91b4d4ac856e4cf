/*
 * Pins down how the foundation value types behave through their public calls: the variant Value,
 * the ordered Dictionary, Error, Exception and the UTF-16 helpers. Several Dictionary cases run
 * the same operations on a plain model, a vector or a dictionary filled by repeated sets, then
 * compare order, lookups and return values, so an index mistake shows up as a difference from the
 * model. Some sizes derive from kIndexThreshold so that they stay on the intended side of it if
 * the constant changes. Handle and key() supply the objects and key names that the cases share.
 */
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/utf16.h"

namespace platform {
namespace {

// The smallest concrete Object. It has no state, so two instances differ only in identity, which
// the equality case relies on.
struct Handle : Object {
  std::string description() const override { return "<Handle>"; }
};

TEST(Value, KindsAndTypedAccess) {
  EXPECT_TRUE(Value().isNil());
  EXPECT_TRUE(Value(nullptr).isNil());
  // The cast picks the C string constructor instead of the nullptr one; a null string becomes nil,
  // not an empty string.
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNil());
  EXPECT_TRUE(Value::null().isNullObject());
  EXPECT_EQ(Value(5u).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(std::size_t{7}).kind(), Value::Kind::Int);  // unsigned values that fit stay Int
  // All 64 bits set is above the largest signed 64-bit number, so this one cannot be held as Int.
  EXPECT_EQ(Value(~std::uint64_t{0}).kind(), Value::Kind::UInt);
  EXPECT_EQ(Value(2.0f).kind(), Value::Kind::Double);
  EXPECT_EQ(Value(Date{10}).asDate().secondsSince1970, 10);
  EXPECT_EQ(Value(Data{1, 2}).asData(), (Data{1, 2}));
  EXPECT_TRUE(Value(Error("d", 1)).asError() != nullptr);
  auto handle = std::make_shared<Handle>();
  Value object(handle);
  EXPECT_EQ(object.objectAs<Handle>(), handle);
  // A typed but empty pointer turns into nil rather than an object value that holds null.
  EXPECT_TRUE(Value(std::shared_ptr<Handle>()).isNil());

  // A value of another kind answers an empty payload, never garbage.
  Value number(3);
  EXPECT_EQ(number.asString(), "");
  EXPECT_TRUE(number.asArray().empty());
  EXPECT_EQ(number.asError(), nullptr);
  EXPECT_TRUE(number["key"].isNil());
  EXPECT_TRUE(number[0].isNil());
  Value array(Array{1, "two"});
  EXPECT_EQ(array[1].asString(), "two");
  // The array has two elements, so 2 is one past the end. A negative index is out of range too and
  // does not count from the back.
  EXPECT_TRUE(array[2].isNil());
  EXPECT_TRUE(array[-1].isNil());
  EXPECT_EQ(array.count(), 2u);
}

TEST(Value, CopiesShareTheirPayload) {
  static_assert(sizeof(Value) == 3 * sizeof(void*), "a Value stays three words");
  Value original(std::string(1000, 'x'));
  Value copy = original;
  // The accessors return references, so equal addresses prove that both values read one payload. A
  // thousand characters are also far too many for a small-string buffer.
  EXPECT_EQ(&copy.asString(), &original.asString());
  Value dictionary(Dictionary{{"a", Array{1, 2}}});
  Value other = dictionary;
  EXPECT_EQ(&other.asDictionary(), &dictionary.asDictionary());
}

TEST(Value, EqualityFollowsThePlatform) {
  // Numbers compare by numeric value across kinds, and a bool counts as 0 or 1.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  // Converted to unsigned 64 bits, -1 has the same bits as the right-hand side, so the comparison
  // has to take the sign into account.
  EXPECT_NE(Value(-1), Value(~std::uint64_t{0}));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value::null());
  EXPECT_EQ(Value(Array{1, "a"}), Value(Array{1.0, "a"}));
  // Insertion order shows in keys() but plays no part in equality.
  EXPECT_EQ(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));
  auto handle = std::make_shared<Handle>();
  EXPECT_EQ(Value(handle), Value(handle));
  // Both handles have the same description, yet they are unequal because they are different
  // instances.
  EXPECT_NE(Value(handle), Value(std::make_shared<Handle>()));
}

// "k<i>", appended rather than concatenated onto a literal (which GCC 12 misreads at -O3).
std::string key(int i) {
  std::string text = "k";
  text += std::to_string(i);
  return text;
}

TEST(Dictionary, KeepsInsertionOrderAcrossTheIndexThreshold) {
  Dictionary dictionary;
  const int count = static_cast<int>(Dictionary::kIndexThreshold) * 3;
  // Inserting from the highest number down makes insertion order differ from numeric order, so a
  // dictionary that sorted its keys would fail the comparison below.
  for (int i = count - 1; i >= 0; --i) dictionary.set(key(i), i);
  dictionary.set("k5", "replaced");  // keeps its place
  EXPECT_TRUE(dictionary.remove("k10"));
  EXPECT_FALSE(dictionary.remove("k10"));

  std::vector<std::string> expected;
  for (int i = count - 1; i >= 0; --i) {
    // Only k10 is missing from the model; k5 stays where it was first inserted although its value
    // changed.
    if (i != 10) expected.push_back(key(i));
  }
  EXPECT_EQ(dictionary.keys(), expected);
  EXPECT_EQ(dictionary["k5"].asString(), "replaced");
  EXPECT_EQ(dictionary["k0"].integerValue(), 0);
  // This key exists only if count is at least 24, so the case needs a threshold of 8 or more.
  EXPECT_EQ(dictionary["k23"].integerValue(), 23);
  EXPECT_FALSE(dictionary.contains("k10"));
  EXPECT_EQ(dictionary.find("missing"), nullptr);

  // Shrinking below the threshold falls back to scanning; lookups still work.
  for (int i = 11; i < count; ++i) dictionary.remove(key(i));
  EXPECT_EQ(dictionary.size(), 10u);
  EXPECT_EQ(dictionary["k3"].integerValue(), 3);
  Dictionary copy = dictionary;
  // Writing to the copy has to detach it first if the two share storage; otherwise the new key
  // would appear in the original.
  copy.set("new", 1);
  EXPECT_FALSE(dictionary.contains("new"));
  EXPECT_EQ(copy["k9"].integerValue(), 9);
}

// Built from entries in one go, a dictionary equals the one made by setting the same entries one
// after another: same order, a duplicate key keeps its first place and takes its last value, lookups
// work on both sides of the index threshold.
TEST(Dictionary, FromEntriesActsAsRepeatedSets) {
  const int big = static_cast<int>(Dictionary::kIndexThreshold) * 5;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> keysAndValues;  // key number, value
  };
  // The last three cases start empty because their sizes depend on the threshold. They are filled
  // by position below, so reordering this list means changing those indices. In the small
  // duplicate case k3 is set to 0 and later to 2, so the result is k3 = 2, k1 = 1, k4 = 3.
  std::vector<Case> cases = {
      {"empty", {}},
      {"small", {{3, 0}, {1, 1}, {2, 2}}},
      {"small with a duplicate", {{3, 0}, {1, 1}, {3, 2}, {4, 3}}},
      {"at the threshold", {}},
      {"large", {}},
      {"large with duplicates", {}},
  };
  // Exactly as many entries as the threshold, to catch an off-by-one in choosing between scanning
  // and the index.
  for (int i = 0; i < static_cast<int>(Dictionary::kIndexThreshold); ++i) cases[3].keysAndValues.push_back({i, i});
  for (int i = big; i > 0; --i) cases[4].keysAndValues.push_back({i, i});
  // At most 17 different keys occur. For example k3 comes from i = 3, 20, 37 and so on: it keeps
  // the fourth place and ends with the last of those numbers.
  for (int i = 0; i < big; ++i) cases[5].keysAndValues.push_back({i % 17, i});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Dictionary::Entry> entries;
    Dictionary expected;
    // Feeds the same pairs to both sides: collected for the one-go constructor, and set one by one
    // in the model.
    for (auto [k, v] : c.keysAndValues) {
      entries.emplace_back(key(k), Value(v));
      expected.set(key(k), v);
    }
    // The entries are moved from here on, so the checks below read the model instead.
    Dictionary built(std::move(entries));
    EXPECT_EQ(built.keys(), expected.keys());
    for (const auto& [k, v] : expected) EXPECT_EQ(built.get(k).integerValue(), v.integerValue()) << k;
    EXPECT_FALSE(built.contains("missing"));
    // The built dictionary keeps working as any other: growth, replacement and removal.
    built.set("added", 1);
    expected.set("added", 1);
    // The key added just above guarantees a front key even in the empty case, where it is the very
    // key being removed. The string is a copy, since its entry is about to go.
    const std::string first = expected.keys().front();
    EXPECT_TRUE(built.remove(first));
    expected.remove(first);
    EXPECT_FALSE(built.contains(first));
    EXPECT_EQ(built.keys(), expected.keys());
  }
}

// Growth past many table sizes, interleaved removals and a copy: every key stays findable.
TEST(Dictionary, LookupsHoldThroughGrowthAndRemoval) {
  Dictionary dictionary;
  for (int i = 0; i < 1000; ++i) {
    dictionary.set(key(i), i);
    if (i % 7 == 6) {
      // Runs at i = 6, 13, 20 and so on, and removes k3, k10, k17: the keys whose number leaves 3
      // when divided by 7.
      EXPECT_TRUE(dictionary.remove(key(i - 3)));
    }
  }
  // The lookups below go to the copy, so they also check that its index matches its own entries.
  Dictionary copy = dictionary;
  for (int i = 0; i < 1000; ++i) {
    const Value* found = copy.find(key(i));
    // A key with remainder 3 is gone only if the loop got three steps further. For 997 that step
    // would be 1000, which never ran, so k997 is still there.
    ASSERT_EQ(found != nullptr, i % 7 != 3 || i + 3 >= 1000) << i;
    if (found) {
      EXPECT_EQ(found->integerValue(), i);
    }
  }
  // The last removal happens at i = 993, which makes 142 of them, equal to 1000 / 7 rounded down.
  // That leaves 858 entries.
  EXPECT_EQ(copy.size(), 1000u - 1000u / 7);
  EXPECT_EQ(copy, dictionary);
}

// Removals from an indexed dictionary close the gap in the index in place: after removals in the
// middle, at either end, of runs of neighbours and of every other key, and after the removed keys come
// back, every key is found at its place, the removed ones are not, and the order is that of a plain list
// doing the same.
TEST(Dictionary, RemovalKeepsTheIndexRight) {
  const int n = 200;
  struct Step {
    int key;
    bool add;  // false: remove
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {{"the middle", {{100, false}}},
                             {"the first and the last", {{0, false}, {n - 1, false}, {1, false}}},
                             {"a middle key added again", {{100, false}, {100, true}, {101, false}}},
                             {"a run of neighbours", {}},
                             {"every other key, then all back", {}},
                             {"down to the threshold and past it", {}}};
  // Removes 70 adjacent keys, 50 to 119, one after another.
  for (int k = 50; k < 120; ++k) cases[3].steps.push_back({k, false});
  for (int k = 0; k < n; k += 2) cases[4].steps.push_back({k, false});
  // Keys that come back go to the end, so the order becomes k1, k3 up to k199, followed by k0, k2
  // up to k198.
  for (int k = 0; k < n; k += 2) cases[4].steps.push_back({k, true});
  // Removing from the back leaves only k0, k1 and k2; the next loop then grows the dictionary to
  // 40 entries again.
  for (int k = n - 1; k >= 3; --k) cases[5].steps.push_back({k, false});
  for (int k = 3; k < 40; ++k) cases[5].steps.push_back({k, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary dictionary;
    std::vector<std::pair<std::string, int>> expected;
    for (int k = 0; k < n; ++k) {
      dictionary.set(key(k), k);
      expected.emplace_back(key(k), k);
    }
    for (const Step& step : c.steps) {
      // A linear search in the model. The iterator is used for one change at most, because
      // emplace_back and erase can invalidate it.
      auto at = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == key(step.key); });
      if (step.add) {
        // The offset of 1000 tells a re-added key from the original: k100 comes back with 1100, so
        // a stale entry would show.
        dictionary.set(key(step.key), step.key + 1000);
        if (at == expected.end()) {
          expected.emplace_back(key(step.key), step.key + 1000);
        } else {
          at->second = step.key + 1000;
        }
      } else {
        // The return value has to agree with the model on whether the key was present.
        EXPECT_EQ(dictionary.remove(key(step.key)), at != expected.end()) << step.key;
        if (at != expected.end()) expected.erase(at);
      }
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : expected) keys.push_back(k);
    EXPECT_EQ(dictionary.keys(), keys);
    for (int k = 0; k < n; ++k) {
      auto at = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == key(k); });
      const Value* found = dictionary.find(key(k));
      // Stopping here on a mismatch also protects the read of at->second below, since a found key
      // then implies a valid iterator.
      ASSERT_EQ(found != nullptr, at != expected.end()) << k;
      if (found) {
        EXPECT_EQ(found->integerValue(), at->second) << k;
      }
    }
  }
}

TEST(Value, BorrowedObjectPointer) {
  auto handle = std::make_shared<Handle>();
  Value value(handle);
  // The borrowed pointer owns nothing and is usable only while some reference keeps the object
  // alive. In the checks on temporary values below, the local shared pointers do that.
  EXPECT_EQ(value.objectPointer<Handle>(), handle.get());
  EXPECT_EQ(handle.use_count(), 2);  // the value's reference only: borrowing takes none
  EXPECT_EQ(Value("text").objectPointer<Handle>(), nullptr);
  EXPECT_EQ(Value().objectPointer<Handle>(), nullptr);
  // A subclass answers to its base; a final class only to itself.
  struct Derived : Handle {};
  struct Sealed final : Object {
    std::string description() const override { return "<Sealed>"; }
  };
  auto derived = std::make_shared<Derived>();
  EXPECT_EQ(Value(derived).objectPointer<Handle>(), derived.get());
  EXPECT_EQ(Value(derived).objectPointer<Sealed>(), nullptr);
  auto sealed = std::make_shared<Sealed>();
  EXPECT_EQ(Value(sealed).objectPointer<Sealed>(), sealed.get());
  EXPECT_EQ(Value(sealed).objectPointer<Handle>(), nullptr);
}

TEST(Value, DescriptionsInThePropertyListStyle) {
  // Keys are printed sorted, so zeta comes last although it was inserted first. Plain words stay
  // bare, while text with spaces, quotes or non-ASCII characters is quoted and escaped. Null is
  // quoted inside a container but not on its own, and true prints as 1.
  Value nested(Dictionary{
      {"zeta", Array{1, 2.5, "plain", "two words", Value::null(), Dictionary{{"inner", true}}}},
      {"alpha", Dictionary{}},
      {"empty list", Array{}},
      {"quote\"d", "caf\u00e9\n"},
  });
  EXPECT_EQ(nested.description(),
            "{\n"
            "    alpha =     {\n"
            "    };\n"
            "    \"empty list\" =     (\n"
            "    );\n"
            "    \"quote\\\"d\" = \"caf\\U00e9\\n\";\n"
            "    zeta =     (\n"
            "        1,\n"
            "        2.5,\n"
            "        plain,\n"
            "        \"two words\",\n"
            "        \"<null>\",\n"
            "                {\n"
            "            inner = 1;\n"
            "        }\n"
            "    );\n"
            "}");
  EXPECT_EQ(Value(Array{}).description(), "(\n)");
  EXPECT_EQ(Value(Dictionary{}).description(), "{\n}");
  EXPECT_EQ(Value().description(), "(null)");
  EXPECT_EQ(Value::null().description(), "<null>");
  EXPECT_EQ(Value(Data{1, 2, 0xAB}).description(), "{length = 3, bytes = 0x0102ab}");
  Data long_(40);
  // Bytes count up from 0, so the shortened text can be read off: the first 16 bytes, 00 to 0f,
  // then the last 8, 20 to 27, in groups of four.
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Value(long_).description(),
            "{length = 40, bytes = 0x00010203 04050607 08090a0b 0c0d0e0f ... 20212223 24252627 }");
  EXPECT_EQ(Value(Date{0}).description(), "1970-01-01 00:00:00 +0000");
  // The fraction is dropped, not rounded: 0.75 seconds past the reference date still prints second
  // 00.
  EXPECT_EQ(Value(Date{Date::kReferenceDateSince1970 + 0.75}).description(), "2001-01-01 00:00:00 +0000");
  EXPECT_EQ(Value(std::make_shared<Handle>()).description(), "<Handle>");
}

TEST(Error, DescriptionsAndUnderlyingError) {
  // Without user info the localized text is built from domain and code, while description() shows
  // (null) in place of a message.
  Error plain("BooksDataControllerErrorDomain", 4);
  EXPECT_EQ(plain.localizedDescription(),
            "The operation couldn’t be completed. (BooksDataControllerErrorDomain error 4.)");
  EXPECT_EQ(plain.description(), "Error Domain=BooksDataControllerErrorDomain Code=4 \"(null)\"");

  // A failure reason replaces the part in parentheses but keeps the general first sentence; an
  // explicit description, as in the next error, replaces the whole text.
  Error reason("D", 1, Dictionary{{NSLocalizedFailureReasonErrorKey, "Disk full."}});
  EXPECT_EQ(reason.localizedDescription(), "The operation couldn’t be completed. Disk full.");

  Error outer(
      "Outer", -1011,
      Dictionary{{NSLocalizedDescriptionKey, "Request failed: not found (404)"}, {NSUnderlyingErrorKey, plain}});
  EXPECT_EQ(outer.localizedDescription(), "Request failed: not found (404)");
  ASSERT_NE(outer.underlyingError(), nullptr);
  EXPECT_EQ(*outer.underlyingError(), plain);
  // The message is quoted after the code but bare inside UserInfo, and the underlying error is
  // printed there with its own full description.
  EXPECT_EQ(
      outer.description(),
      "Error Domain=Outer Code=-1011 \"Request failed: not found (404)\" UserInfo={NSLocalizedDescription=Request "
      "failed: not found (404), NSUnderlyingError=Error Domain=BooksDataControllerErrorDomain Code=4 \"(null)\"}");
}

TEST(Exception, RaiseFormatsTheReason) {
  try {
    raise("RuntimeException", "Unexpected search type %ld", 7L);
    // Reached only if raise() comes back, which would otherwise let the case pass without checking
    // anything.
    FAIL() << "raise returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "RuntimeException");
    EXPECT_EQ(e.reason(), "Unexpected search type 7");
    EXPECT_STREQ(e.what(), "RuntimeException: Unexpected search type 7");
  }
}

TEST(UTF16, LengthsConversionsAndComparison) {
  const std::string text = "a\u00e9\U0001F600z";
  // One unit each for a, é and z plus two for the emoji make 5; the UTF-8 form takes 8 bytes.
  EXPECT_EQ(utf16Length(text), 5u);
  EXPECT_EQ(toUTF16(text), u"a\u00e9\U0001F600z");
  EXPECT_EQ(toUTF8(toUTF16(text)), text);
  EXPECT_EQ(toUTF8(std::u16string(1, char16_t{0xD83D}) + u"x"), "\uFFFDx");  // lone high surrogate
  EXPECT_EQ(toUTF8(std::u16string(1, char16_t{0xDE00})), "\uFFFD");          // lone low surrogate
  // The literal is split because the hex escape would otherwise swallow the letter a. The
  // truncated sequence gives one replacement character per byte, hence two at the end.
  EXPECT_EQ(toUTF16("\xff"
                    "a\xe2\x82"),
            u"\uFFFDa\uFFFD\uFFFD");                      // invalid and truncated UTF-8
  EXPECT_EQ(toUTF16("\xc0\xaf"), u"\uFFFD\uFFFD");        // overlong
  // Units 1 and 2 are é and the first half of the emoji, which cannot stand alone and becomes a
  // replacement character.
  EXPECT_EQ(utf16Substring(text, 1, 2), "\u00e9\uFFFD");  // cuts the pair
  EXPECT_EQ(utf16Substring(text, 2, 2), "\U0001F600");
  // A start beyond the 5 units gives an empty string, and an excessive length, as in the next
  // check, is cut at the end.
  EXPECT_EQ(utf16Substring(text, 9, 2), "");
  EXPECT_EQ(utf16Substring(text, 4, 100), "z");
  std::string appended;
  appendUTF8(appended, 0xD800);
  EXPECT_EQ(appended, "\uFFFD");

  // In UTF-16 a supplementary character (a surrogate pair) sorts before U+FF5E, unlike in UTF-8.
  EXPECT_LT(compareUTF16("\U0001F600", "\uFF5E"), 0);
  EXPECT_GT(compareUTF16("b", "abc"), 0);
  EXPECT_LT(compareUTF16("ab", "abc"), 0);
  EXPECT_EQ(compareUTF16("\U0001F600", "\U0001F600"), 0);
  // Both characters share the high surrogate D83D, so the low ones, DE00 and DE01, decide.
  EXPECT_LT(compareUTF16("\U0001F600", "\U0001F601"), 0);
}

}  // namespace
}  // namespace platform
