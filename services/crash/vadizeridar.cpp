#include "services/crash/vadizeridar.h"

#include <cstdio>
#include <mutex>

namespace {

class StandardErrorSink final : public DZVadizeridar::Sink {
 public:
  void log(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  void recordError(const platform::Error& error) override {
    std::fprintf(stderr, "Non-fatal error: %s\n", error.description().c_str());
  }
  void setUserID(const std::string&) override {}
};

std::mutex sinkMutex;
std::shared_ptr<DZVadizeridar::Sink> currentSink;

}  // namespace

std::shared_ptr<DZVadizeridar> DZVadizeridar::vadizeridar() {
  static const auto instance = std::shared_ptr<DZVadizeridar>(new DZVadizeridar);
  return instance;
}

void DZVadizeridar::setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(sink);
}

std::shared_ptr<DZVadizeridar::Sink> DZVadizeridar::sink() {
  std::lock_guard lock(sinkMutex);
  if (!currentSink) currentSink = std::make_shared<StandardErrorSink>();
  return currentSink;
}

void DZVadizeridar::log(const std::string& line) { sink()->log(line); }

void DZVadizeridar::recordError(const std::optional<platform::Error>& error) {
  if (error) sink()->recordError(*error);
}

void DZVadizeridar::setUserID(const std::string& userID) { sink()->setUserID(userID); }
