// Promise blocks carved from per-thread slabs: released on any thread, after their thread has gone, and
// made while a thread is exiting. The sanitizers of the CI build report a slab freed twice or never.
#include "foundation/promises/block_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/promises/promise.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using platform::Value;
using promises::PRMPromise;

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

TEST(PromiseBlocks, MixedSizesAndAlignmentsKeepTheirAlignmentAndTheirBytes) {
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (int i = 0; i < 3000; ++i) {  // spans several slabs
    const std::size_t alignment = i % 3 == 0 ? 16 : 8;
    const std::size_t bytes = 8 + static_cast<std::size_t>(i % 7) * 8;
    auto* block = static_cast<unsigned char*>(promises::allocateBlock(bytes, alignment));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << i;
    std::memset(block, i & 0xff, bytes);
    blocks.emplace_back(block, bytes);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t at = 0; at < blocks[i].second; ++at) ASSERT_EQ(blocks[i].first[at], i & 0xff) << i;
  }
  // Released out of carving order, half of them on another thread.
  std::thread([&] {
    for (std::size_t i = 1; i < blocks.size(); i += 2) promises::releaseBlock(blocks[i].first, blocks[i].second);
  }).join();
  for (std::size_t i = blocks.size(); i-- > 0;) {
    if (i % 2 == 0) promises::releaseBlock(blocks[i].first, blocks[i].second);
  }
}

}  // namespace
