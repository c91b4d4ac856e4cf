// Promise blocks carved from per-thread slabs: released on any thread, after their thread has gone, and
// made while a thread is exiting. The sanitizers of the CI build report a slab freed twice or never.
#include "foundation/promises/block_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "foundation/promises/promise.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using platform::Value;

namespace {

constexpr int kBlocks = 20000;  // spans many slabs

std::vector<std::shared_ptr<PRMPromise>> makeSettled(int count, int base) {
  std::vector<std::shared_ptr<PRMPromise>> made;
  made.reserve(count);
  for (int i = 0; i < count; ++i) made.push_back(PRMPromise::resolvedWith(Value(base + i)));
  return made;
}

TEST(PromiseBlocks, OutliveTheThreadThatMadeThemAndGoFromAnyThread) {
  std::vector<std::shared_ptr<PRMPromise>> fromWorker;
  std::thread([&] { fromWorker = makeSettled(kBlocks, 0); }).join();
  auto fromMain = makeSettled(kBlocks, kBlocks);
  // Every other block goes here, the rest on another thread while this one makes more.
  for (int i = 0; i < kBlocks; i += 2) {
    EXPECT_EQ(fromWorker[i]->value().integerValue(), i);
    fromWorker[i].reset();
  }
  std::thread releaser([&] {
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(fromMain[i]->value().integerValue(), kBlocks + i);
      fromMain[i].reset();
    }
  });
  auto more = makeSettled(kBlocks, 0);
  releaser.join();
  for (int i = 1; i < kBlocks; i += 2) EXPECT_EQ(fromWorker[i]->value().integerValue(), i);
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(more[i]->value().integerValue(), i);
}

// Made by a thread-local object's destructor, after the thread's own slab has gone.
struct MakesAPromiseWhenItGoes {
  std::shared_ptr<PRMPromise>* out = nullptr;
  ~MakesAPromiseWhenItGoes() {
    if (out != nullptr) *out = PRMPromise::resolvedWith(Value(7));
  }
};

TEST(PromiseBlocks, AThreadThatIsExitingStillMakesPromises) {
  std::shared_ptr<PRMPromise> madeLate;
  std::thread([&] {
    static thread_local MakesAPromiseWhenItGoes late;  // made before the thread's first block
    late.out = &madeLate;
    auto early = makeSettled(3, 0);
  }).join();
  ASSERT_TRUE(madeLate);
  EXPECT_EQ(madeLate->value().integerValue(), 7);
}

TEST(PromiseBlocks, LargeBlocksComeFromTheHeapAndReleasedBlocksArePoisoned) {
  void* large = promises::allocateBlock(promises::kSlabBytes);
  static_cast<char*>(large)[promises::kSlabBytes - 1] = 1;
  promises::releaseBlock(large, promises::kSlabBytes);

  void* kept = promises::allocateBlock(48);
  void* released = promises::allocateBlock(48);
  promises::releaseBlock(released, 48);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(released));
  EXPECT_FALSE(__asan_address_is_poisoned(kept));
#endif
  promises::releaseBlock(kept, 48);
}

}  // namespace
