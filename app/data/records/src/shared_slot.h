// One process-wide, replaceable instance of an interface, safe to read and replace from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace app {

template <class T>
class SharedSlot {
 public:
  static std::shared_ptr<T> get() { return slot().load(); }
  static void set(std::shared_ptr<T> value) { slot().store(std::move(value)); }

 private:
  static std::atomic<std::shared_ptr<T>>& slot() {
    static std::atomic<std::shared_ptr<T>> instance;
    return instance;
  }
};

}  // namespace app
