// A chapter address whose transfer the test breaks off: the server sends what the test releases, and
// closes the connection when told to, so an item can fail after it was handed to the player.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace playertest {

class CuttingServer {
 public:
  static constexpr const char* kPath = "/cut.mp3";

  explicit CuttingServer(std::string body) : body_(std::move(body)) {
    server_.Get(kPath, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body_.size(), "audio/mpeg",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      std::unique_lock lock(mutex_);
                                      changed_.wait(lock, [&] { return cut_ || released_ > offset; });
                                      if (cut_) return false;
                                      const std::size_t count = std::min(length, released_ - offset);
                                      lock.unlock();
                                      return sink.write(body_.data() + offset, count);
                                    });
    });
    server_.set_tcp_nodelay(true);  // each piece goes out at once, not after a delayed ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CuttingServer() {
    cut();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      released_ = std::min(bytes, body_.size());
    }
    changed_.notify_all();
  }
  void cut() {
    {
      std::lock_guard lock(mutex_);
      cut_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string body_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t released_ = 0;
  bool cut_ = false;
};

}  // namespace playertest
