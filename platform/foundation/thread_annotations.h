// Lock annotations that clang's -Wthread-safety checks (no-ops under other compilers), and a mutex
// type the analysis understands. Write which lock guards a member next to it:
//   platform::Mutex mutex_;
//   std::vector<Task> queue_ PL_GUARDED_BY(mutex_);
//   void drainLocked() PL_REQUIRES(mutex_);
// and take the lock with platform::MutexLock. `assertHeld()` is the run-time form of PL_REQUIRES for
// debug builds, for entry points the analysis cannot follow (callbacks). Wait on it with
// std::condition_variable_any so the holder record stays right.
#pragma once

#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define PL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PL_THREAD_ANNOTATION(x)
#endif

#define PL_CAPABILITY(x) PL_THREAD_ANNOTATION(capability(x))
#define PL_SCOPED_CAPABILITY PL_THREAD_ANNOTATION(scoped_lockable)
#define PL_GUARDED_BY(x) PL_THREAD_ANNOTATION(guarded_by(x))
#define PL_PT_GUARDED_BY(x) PL_THREAD_ANNOTATION(pt_guarded_by(x))
#define PL_REQUIRES(...) PL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PL_EXCLUDES(...) PL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PL_ACQUIRE(...) PL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PL_RELEASE(...) PL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PL_TRY_ACQUIRE(...) PL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PL_ASSERT_CAPABILITY(x) PL_THREAD_ANNOTATION(assert_capability(x))
#define PL_NO_THREAD_SAFETY_ANALYSIS PL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex with annotations, and (in debug builds) a record of its holder so `assertHeld` can check.
class PL_CAPABILITY("mutex") Mutex {
 public:
  void lock() PL_ACQUIRE() {
    m_.lock();
#ifndef NDEBUG
    holder_ = std::this_thread::get_id();
#endif
  }
  void unlock() PL_RELEASE() {
#ifndef NDEBUG
    holder_ = std::thread::id();
#endif
    m_.unlock();
  }
  bool try_lock() PL_TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
#ifndef NDEBUG
    holder_ = std::this_thread::get_id();
#endif
    return true;
  }
  // Debug check that the calling thread holds the lock; tells the analysis so too.
  void assertHeld() const PL_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(holder_ == std::this_thread::get_id() && "lock not held by this thread");
#endif
  }
 private:
  std::mutex m_;
#ifndef NDEBUG
  std::thread::id holder_;
#endif
};

class PL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) PL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() PL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A lock that can be released and taken again inside its scope (for waits and for calls made without
// the lock); it releases on destruction if held. Waits go through std::condition_variable_any.
class PL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) PL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() PL_RELEASE() {
    if (held_) m_.unlock();
  }
  void lock() PL_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() PL_RELEASE() {
    held_ = false;
    m_.unlock();
  }
  // BasicLockable for std::condition_variable_any, which unlocks and relocks around the wait.
  Mutex& mutex() { return m_; }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace platform
