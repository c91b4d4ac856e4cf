/*
 * Checks that a dictionary shared between threads shows a write to the reads that follow it, hands
 * out copies that later writes leave alone, and loses nothing under parallel writes. The first
 * test mixes the plain and the subscript accessors to show that they reach the same entries.
 */
#include "foundation/utilities/mutable_dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using platform::Value;
using utilities::UTLMutableDictionary;

TEST(MutableDictionaryTest, ReadsSeeWritesMadeBefore) {
  UTLMutableDictionary dictionary;
  dictionary.setObjectForKey(Value(1), "a");
  EXPECT_EQ(dictionary.count(), 1u);
  dictionary.setObjectForKeyedSubscript(Value("two"), "b");
  EXPECT_EQ(dictionary.objectForKey("b"), Value("two"));
  EXPECT_EQ(dictionary.objectForKeyedSubscript("a"), Value(1));
  EXPECT_TRUE(dictionary.objectForKey("missing").isNil());

  dictionary.setObjectForKeyedSubscript(Value(), "a");
  EXPECT_TRUE(dictionary.objectForKey("a").isNil()) << "a nil object removes the key";
  dictionary.removeObjectForKey("b");
  EXPECT_EQ(dictionary.count(), 0u);

  dictionary.setObjectForKey(Value(3), "c");
  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
}

TEST(MutableDictionaryTest, DictionaryIsASnapshotAndDescriptionDescribesTheEntries) {
  UTLMutableDictionary dictionary;
  dictionary.setObjectForKey(Value("x"), "k");
  // Taken before `k` changes to "y" and `other` is added, so it must still hold just the old "x".
  const platform::Dictionary snapshot = dictionary.dictionary();
  dictionary.setObjectForKey(Value("y"), "k");
  dictionary.setObjectForKey(Value("z"), "other");
  EXPECT_EQ(snapshot, (platform::Dictionary{{"k", Value("x")}}));
  EXPECT_EQ(dictionary.description(), (platform::Dictionary{{"k", Value("y")}, {"other", Value("z")}}).description());
}

TEST(MutableDictionaryTest, WritesFromManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 500;
  UTLMutableDictionary dictionary;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run. Keys such as `3/17` are then
    // unique to one thread, which gives 8 * 500 = 4000 entries.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        dictionary.setObjectForKey(Value(i), key);
        ASSERT_EQ(dictionary.objectForKey(key), Value(i)) << "a thread reads its own write";
      }
    });
  }
  // The writers must have ended before the count is read, or it could come up short.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dictionary.count(), static_cast<std::size_t>(kThreads * kKeysPerThread));
}
