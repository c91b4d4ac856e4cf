// A kept-alive connection that the server closes just as the client sends its next request on it: the
// client cannot tell whether the request was acted on, so it sends again on a fresh connection only
// what may safely be sent twice, and reports the loss of anything else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/thread_annotations.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "tests/platform/net/session_fixture.h"

namespace platform {
namespace {

// Answers the first request on its first connection and keeps that connection open; reads the next
// request on it in full and closes it unanswered (with a reset or a plain close); answers every request
// on later connections. Records what each connection carried.
class ClosingServer {
 public:
  explicit ClosingServer(bool reset) : reset_(reset) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The request lines (method and target) and bodies each connection carried, in order.
  std::vector<std::vector<std::string>> connections() const {
    MutexLock lock(mutex_);
    return connections_;
  }

 private:
  // One whole request (headers and a Content-Length body), or nothing when the connection ended first.
  std::optional<std::string> readRequest(int fd, std::string& pending) {
    while (true) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < end) {
          const char* digits = pending.data() + at + 16;
          std::from_chars(digits, pending.data() + end, length);
        }
        if (pending.size() >= end + 4 + length) {
          const std::string head = pending.substr(0, pending.find("\r\n"));
          const std::string body = pending.substr(end + 4, length);
          pending.erase(0, end + 4 + length);
          return head.substr(0, head.rfind(' ')) + (body.empty() ? "" : " " + body);
        }
      }
      if (!readable(fd)) return std::nullopt;
      char buffer[4096];
      const auto n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  static void answer(int fd, const std::string& request) {
    const std::string body = request.starts_with("HEAD ") ? "" : "answer";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\n" + body;
    (void)!write(fd, response.data(), response.size());
  }

  void serve() {
    while (readable(listener_)) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::size_t index = 0;
      {
        MutexLock lock(mutex_);
        connections_.emplace_back();
        index = connections_.size() - 1;
      }
      std::string pending;
      for (std::size_t served = 0; auto request = readRequest(fd, pending); ++served) {
        {
          MutexLock lock(mutex_);
          connections_[index].push_back(*request);
        }
        if (index == 0 && served == 1) break;  // the kept-alive connection's next request goes unanswered
        answer(fd, *request);
      }
      if (reset_) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      close(fd);
    }
  }

  const bool reset_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable Mutex mutex_;
  std::vector<std::vector<std::string>> connections_ PL_GUARDED_BY(mutex_);
};

class ConnectionReuseTest : public SessionTest {};

TEST_F(ConnectionReuseTest, ARequestOnAConnectionTheServerClosedIsSentAgainOnlyWhenThatIsSafe) {
  struct Row {
    const char* method;
    std::optional<std::string> body;
    bool sentAgain;
  };
  const std::vector<Row> rows = {
      {"GET", std::nullopt, true},  {"HEAD", std::nullopt, true},   {"PUT", "put-body", true},
      {"DELETE", std::nullopt, true}, {"OPTIONS", std::nullopt, true}, {"POST", "post-body", false},
      {"POST", std::nullopt, false}, {"PATCH", "patch-body", false},
  };
  for (bool reset : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.method) + (row.body ? " with a body" : "") + (reset ? ", reset" : ", closed"));
      ClosingServer server(reset);
      auto session = makeSession();
      bool firstDone = false;
      session->dataTaskWithURL(*URL::URLWithString(server.url("/first")), [&](auto, auto, auto) { firstDone = true; })
          ->resume();
      ASSERT_TRUE(waitFor([&] { return firstDone; }));

      URLRequest request(*URL::URLWithString(server.url("/next")));
      request.setHTTPMethod(row.method);
      if (row.body) request.setHTTPBody(Data(row.body->begin(), row.body->end()));
      std::optional<Error> error;
      std::optional<HTTPURLResponse> response;
      bool done = false;
      auto task = session->dataTaskWithRequest(request, [&](auto, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
        response = std::move(r), error = std::move(e);
        done = true;
      });
      task->resume();
      ASSERT_TRUE(waitFor([&] { return done; }));

      const std::string sent = std::string(row.method) + " /next" + (row.body ? " " + *row.body : "");
      const auto connections = server.connections();
      ASSERT_GE(connections.size(), 1u);
      EXPECT_EQ(connections[0], (std::vector<std::string>{"GET /first", sent}));
      if (row.sentAgain) {
        EXPECT_FALSE(error) << error->description();
        EXPECT_EQ(response ? response->statusCode() : 0, 200);
        EXPECT_EQ(connections, (std::vector<std::vector<std::string>>{{"GET /first", sent}, {sent}}));
        // Progress counts the body once, though it went twice.
        EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(row.body ? row.body->size() : 0));
      } else {
        EXPECT_EQ(error ? error->code : 0, NSURLErrorNetworkConnectionLost);
        // curl may have opened the fresh connection before the resend was stopped; nothing went on it.
        for (std::size_t i = 1; i < connections.size(); ++i) EXPECT_TRUE(connections[i].empty()) << "sent again";
      }
    }
  }
}

}  // namespace
}  // namespace platform
