/*
 * Installs, looks up and removes replacement blocks in the platform's shared implementation table,
 * where an entry is addressed by class name, selector and whether it is a class method. Replacing,
 * removing and fetching take turns on one serial queue, so a fetch never lands in the middle of a
 * replacement made here.
 */
#include "foundation/utilities/swizzler.h"

#include "platform/dispatch/queue.h"

namespace utilities {

namespace {

constexpr const char* kQueueLabel = "com.zuderu.UTLSwizzler";

platform::DispatchQueue& swizzlerQueue() {
  // Allocated once and never freed, so calls made during static destruction still find the queue.
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial(kQueueLabel));
  return **queue;
}

}  // namespace

void UTLSwizzler::swizzleClass(const std::string& className, const std::string& selector, bool isClassSelector,
                               Block block) {
  // sync returns after the block has run, so the by-reference captures stay valid.
  swizzlerQueue().sync([&] {
    (void)platform::ImplementationTable::shared().replace({className, selector, isClassSelector},
                                                          platform::makeImplementation(std::move(block)));
  });
}

platform::Implementation UTLSwizzler::currentImplementationForClass(const std::string& className,
                                                                    const std::string& selector, bool isClassSelector) {
  if (className.empty() || selector.empty()) return nullptr;
  return swizzlerQueue().sync(
      [&] { return platform::ImplementationTable::shared().current({className, selector, isClassSelector}); });
}

bool UTLSwizzler::selectorExistsInClass(const std::string& selector, const std::string& className,
                                        bool isClassSelector) {
  // Asks the table directly, without waiting for a turn on the queue.
  return platform::ImplementationTable::shared().exists({className, selector, isClassSelector});
}

void UTLSwizzler::removeSwizzle(const std::string& className, const std::string& selector, bool isClassSelector) {
  swizzlerQueue().sync(
      [&] { platform::ImplementationTable::shared().removeReplacement({className, selector, isClassSelector}); });
}

}  // namespace utilities
