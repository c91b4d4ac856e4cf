#include "platform/dispatch/thread_hooks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

// A sanitizer intercepts thread creation itself (a runtime linked statically does it through weak
// definitions that this one would replace) and gives every thread its own alternate stack: with one,
// pthread_create is left alone and the hooks do not run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_THREAD_HOOKS_INTERPOSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PL_THREAD_HOOKS_INTERPOSE 0
#endif
#endif
#ifndef PL_THREAD_HOOKS_INTERPOSE
#define PL_THREAD_HOOKS_INTERPOSE 1
#endif

namespace platform {
namespace {

std::atomic<ThreadHooks::Hook> startHook{nullptr};
std::atomic<ThreadHooks::Hook> endHook{nullptr};

#if PL_THREAD_HOOKS_INTERPOSE
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction nextCreate() {
  static const auto next = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* startThread(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  if (ThreadHooks::Hook hook = startHook.load(std::memory_order_acquire)) hook();
  // A destructor, so that pthread_exit and cancellation (which unwind) run it too.
  struct End {
    ~End() {
      if (ThreadHooks::Hook hook = endHook.load(std::memory_order_acquire)) hook();
    }
  } end;
  return start.routine(start.argument);
}
#endif

}  // namespace

void ThreadHooks::set(Hook start, Hook end) {
  startHook.store(start, std::memory_order_release);
  endHook.store(end, std::memory_order_release);
}

}  // namespace platform

#if PL_THREAD_HOOKS_INTERPOSE
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  const platform::CreateFunction next = platform::nextCreate();
  if (next == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) platform::Start{routine, argument};
  if (start == nullptr) return EAGAIN;
  const int result = next(thread, attributes, platform::startThread, start);
  if (result != 0) delete start;
  return result;
}
#endif
