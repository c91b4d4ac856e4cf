#include "platform/net/src/exit_gate.h"

#include <condition_variable>
#include <cstdlib>
#include <set>

#include <unistd.h>

#include "platform/foundation/thread_annotations.h"

namespace platform {
namespace {

// Passes the calling thread holds: a thread that ends the process from inside curl's work does not
// wait for itself.
thread_local int passesHere = 0;

class Gate {
 public:
  // Never destroyed: session threads may still ask for a pass while the process's objects go.
  static Gate& instance() {
    static Gate* gate = new Gate;
    return *gate;
  }

  void add(CURLM* multi) {
    MutexLock lock(mutex_);
    multis_.insert(multi);
  }
  void remove(CURLM* multi) {
    MutexLock lock(mutex_);
    multis_.erase(multi);
  }
  bool closing() {
    MutexLock lock(mutex_);
    return closing_;
  }
  // Returns once the caller may work inside curl; never returns once the process is ending.
  void enter() {
    {
      MutexLock lock(mutex_);
      if (!closing_) {
        ++inside_;
        ++passesHere;
        return;
      }
    }
    for (;;) ::pause();
  }
  void leave() {
    MutexLock lock(mutex_);
    --inside_;
    --passesHere;
    if (closing_) out_.notify_all();
  }
  // At exit: wakes every session thread from its poll and waits until none is inside curl.
  void close() {
    UniqueLock lock(mutex_);
    closing_ = true;
    for (CURLM* multi : multis_) curl_multi_wakeup(multi);
    while (inside_ > passesHere) out_.wait(lock);
  }

 private:
  Mutex mutex_;
  std::condition_variable_any out_;
  std::set<CURLM*> multis_ PL_GUARDED_BY(mutex_);
  int inside_ PL_GUARDED_BY(mutex_) = 0;
  bool closing_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace

bool ExitGate::ensureCurl() {
  static const bool ready = [] {
    const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    // After curl started the TLS library, which registers its clean-up then (or earlier, when another
    // library started it first): exit handlers run last registered first, so the gate closes before
    // that clean-up runs.
    std::atexit([] { Gate::instance().close(); });
    return started;
  }();
  return ready;
}

void ExitGate::addMulti(CURLM* multi) { Gate::instance().add(multi); }
void ExitGate::removeMulti(CURLM* multi) { Gate::instance().remove(multi); }
bool ExitGate::closing() { return Gate::instance().closing(); }

ExitGate::Pass::Pass() { Gate::instance().enter(); }
ExitGate::Pass::~Pass() { Gate::instance().leave(); }

ExitGate::Parked::Parked() { Gate::instance().leave(); }
ExitGate::Parked::~Parked() { Gate::instance().enter(); }

}  // namespace platform
