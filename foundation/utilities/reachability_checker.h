// Watches whether a host can be reached and tells one delegate each time the status class changes.
// The platform calls are made through a table of five operations, which tests replace while the checker
// is stopped. Callbacks and delegate calls happen on the main run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/reachability/reachability.h"

namespace utilities {

enum class UTLReachabilityStatus : std::int32_t {
  Unknown = 0,
  NotReachable = 1,
  ReachableViaWiFi = 2,  // any path that is not cellular
  ReachableViaCellular = 3,
};

class UTLReachabilityChecker;

class UTLReachabilityDelegate {
 public:
  virtual ~UTLReachabilityDelegate() = default;
  virtual void reachability(UTLReachabilityChecker& checker, UTLReachabilityStatus status) = 0;
};

using UTLReachabilityHandle = std::shared_ptr<platform::Reachability>;
using UTLReachabilityCallback = std::function<void(platform::ReachabilityFlags flags)>;

// The platform operations, in order: create a handle for a host name (null on failure), set the change
// callback, schedule on the main run loop, unschedule from it, release the handle. The boolean ones
// answer success.
struct UTLReachabilityApi {
  std::function<UTLReachabilityHandle(const std::string& host)> createWithNameFn;
  std::function<bool(const UTLReachabilityHandle& handle, UTLReachabilityCallback callback)> setCallbackFn;
  std::function<bool(const UTLReachabilityHandle& handle)> scheduleWithRunLoopFn;
  std::function<bool(const UTLReachabilityHandle& handle)> unscheduleFromRunLoopFn;
  std::function<void(UTLReachabilityHandle& handle)> releaseFn;

  // The platform's reachability.
  static const UTLReachabilityApi& systemApi();
};

class UTLReachabilityChecker : public std::enable_shared_from_this<UTLReachabilityChecker> {
 public:
  // Null (with an error line) for an empty host.
  static std::shared_ptr<UTLReachabilityChecker> create(std::weak_ptr<UTLReachabilityDelegate> delegate,
                                                        std::string host);
  // Clears the delegate and stops.
  ~UTLReachabilityChecker();
  UTLReachabilityChecker(const UTLReachabilityChecker&) = delete;
  UTLReachabilityChecker& operator=(const UTLReachabilityChecker&) = delete;

  // Starts watching (also answers YES when already watching); NO when the handle cannot be made or
  // scheduled.
  bool start();
  // Forgets the handle and sets the status back to unknown.
  void stop();
  bool isActive() const { return reachability_ != nullptr; }

  UTLReachabilityStatus reachabilityStatus() const { return reachabilityStatus_; }
  void setReachabilityDelegate(std::weak_ptr<UTLReachabilityDelegate> delegate) { delegate_ = std::move(delegate); }
  // Replaced only while stopped; else an error line and no change.
  void setReachabilityApi(UTLReachabilityApi api);
  const std::string& host() const { return host_; }
  void setHost(std::string host) { host_ = std::move(host); }

  static UTLReachabilityStatus statusForFlags(platform::ReachabilityFlags flags);
  // Tells the delegate when the flags give another status than the stored one.
  void reachabilityFlagsChanged(platform::ReachabilityFlags flags);

 private:
  UTLReachabilityChecker(std::weak_ptr<UTLReachabilityDelegate> delegate, std::string host);

  UTLReachabilityStatus reachabilityStatus_ = UTLReachabilityStatus::Unknown;
  UTLReachabilityApi reachabilityApi_;
  UTLReachabilityHandle reachability_;
  std::string host_;
  std::weak_ptr<UTLReachabilityDelegate> delegate_;
};

}  // namespace utilities
