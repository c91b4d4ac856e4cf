// The provider's connections on a loaded machine: a client slower than the HTTP library's own 5-s cut
// (in its TLS handshake, its request, or coming back on a kept-alive connection) is still served, and
// stop() ends every connection still open (idle between requests, inside a handshake, a request half
// sent) instead of waiting out the peer's minute. Raw sockets and OpenSSL's client stand for the slow and the idle clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/socket_probe.h"
#include "tests/support/test_certificates.h"
#include "tests/tools/signin-provider/provider_fixture.h"

namespace signinprovider::testing {
namespace {

// Longer than the HTTP library's own read time-out (5 s).
constexpr auto kSlowerThanTheLibrarysCut = std::chrono::milliseconds(6500);
// A stop that waits out a connection takes the peer wait (a minute); one that ends them takes a moment,
// also on a loaded machine.
constexpr double kPromptStopSeconds = 20;
constexpr char kRequestHead[] = "GET /oauth2/v3/certs HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// A loopback TCP connection to `port`, or -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connection, plain or TLS (the handshake made by `handshake()`), that the test drives a piece at
// a time.
class Connection {
 public:
  Connection(int port, bool tls) : fd_(connectTo(port)) {
    if (!tls || fd_ < 0) return;
    context_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
  }
  ~Connection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  bool handshake() { return !ssl_ || SSL_connect(ssl_.get()) == 1; }
  bool send(const std::string& text) {
    if (ssl_) return SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The status line of the next whole answer ("HTTP/1.1 200 OK"), read to the end of its body, or empty
  // when the connection ended first.
  std::string statusLine() {
    std::size_t headEnd;
    while ((headEnd = read_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return {};
    }
    std::string head = read_.substr(0, headEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length = head.find("content-length:");
    const std::size_t bodySize = length == std::string::npos ? 0 : std::stoul(head.substr(length + 15));
    while (read_.size() < headEnd + 4 + bodySize) {
      if (!receive()) return {};
    }
    const std::string status = read_.substr(0, read_.find("\r\n"));
    read_.erase(0, headEnd + 4 + bodySize);
    return status;
  }
  // Whether the server has ended the connection (end of stream or a reset), waiting at most a minute.
  // Bytes still on the way (a TLS session ticket) are passed over.
  bool endedByTheServer() {
    for (;;) {
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, 60'000) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
  }

 private:
  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSSL {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  bool receive() {
    char buffer[4096];
    const int n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                       : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    if (n <= 0) return false;
    read_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string read_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSSL> ssl_;
};

class ProviderConnectionsTest : public ::testing::TestWithParam<bool> {
 protected:
  ProviderOptions options() {
    ProviderOptions options = testOptions();
    if (GetParam()) {
      options.certificate = certificate_->certificate();
      options.key = certificate_->key();
    }
    return options;
  }
  bool tls() const { return GetParam(); }

  testsupport::TestCertificateAuthority authority_;
  std::unique_ptr<testsupport::TestCertificate> certificate_ = authority_.issueServerCertificate();
};

// Three clients a loaded machine makes slow: one starts its handshake (plain: its request) late, one
// finishes its request late, one comes back late on its kept-alive connection.
TEST_P(ProviderConnectionsTest, ClientsSlowerThanTheLibrarysCutAreServed) {
  SigninProvider provider(options());
  const int port = provider.start();
  Connection late(port, tls()), halfway(port, tls()), again(port, tls());
  ASSERT_TRUE(late.open() && halfway.open() && again.open());
  ASSERT_TRUE(halfway.handshake() && again.handshake());
  ASSERT_TRUE(halfway.send(kRequestHead));
  ASSERT_TRUE(again.send(std::string(kRequestHead) + "\r\n"));
  ASSERT_EQ(again.statusLine(), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(kSlowerThanTheLibrarysCut);
  ASSERT_TRUE(late.handshake());
  ASSERT_TRUE(late.send(std::string(kRequestHead) + "\r\n"));
  ASSERT_TRUE(halfway.send("\r\n"));
  ASSERT_TRUE(again.send(std::string(kRequestHead) + "\r\n"));
  EXPECT_EQ(late.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(halfway.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(again.statusLine(), "HTTP/1.1 200 OK") << "the kept-alive connection is still open";
  EXPECT_EQ(provider.requests("certs").size(), 4u);
}

TEST_P(ProviderConnectionsTest, StopEndsTheConnectionsStillOpenAtOnce) {
  SigninProvider provider(options());
  const int port = provider.start();
  // Idle after an answer (kept alive), connected with nothing sent (no handshake), a request half sent.
  Connection idle(port, tls()), silent(port, tls()), halfway(port, tls());
  ASSERT_TRUE(idle.open() && silent.open() && halfway.open());
  ASSERT_TRUE(idle.handshake() && halfway.handshake());
  ASSERT_TRUE(idle.send(std::string(kRequestHead) + "\r\n"));
  ASSERT_EQ(idle.statusLine(), "HTTP/1.1 200 OK");
  ASSERT_TRUE(halfway.send(kRequestHead));

  const auto started = std::chrono::steady_clock::now();
  provider.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, kPromptStopSeconds) << "the stop waited on a connection";
  EXPECT_TRUE(silent.endedByTheServer());
  EXPECT_TRUE(halfway.endedByTheServer());
  EXPECT_TRUE(idle.endedByTheServer());
  // A second stop (the destructor's) has nothing left to do.
  provider.stop();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ProviderConnectionsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "TLS" : "Plain"; });

// An answer's headers and body are two writes; with Nagle's algorithm on, the body waits for the
// client's delayed acknowledgement (about 40 ms a request on loopback).
TEST_F(ProviderTest, AcceptedConnectionsSendWithoutDelay) {
  http.set_keep_alive(true);
  auto answer = http.Get("/oauth2/v3/certs");
  ASSERT_TRUE(answer);
  EXPECT_EQ(testsupport::serverSideNoDelay(port), std::vector<bool>{true});
}

}  // namespace
}  // namespace signinprovider::testing
