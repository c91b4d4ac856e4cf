#include "app/main/home_claim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

namespace app {

namespace {

// A link is a web address: anything longer is not one.
constexpr std::size_t kMaximumLinkBytes = 8192;
constexpr int kReadTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 5000;
constexpr char kTakenAnswer[] = "ok\n";

// How long a later start waits for a holder between taking the lock and naming its socket (a moment),
// before it takes the holder for one that takes no links.
constexpr double kSocketGraceSeconds = 1.0;
constexpr std::size_t kTokenBytes = 16;

// The socket's address: a name in the abstract namespace (no file, so a copy of the home takes nothing
// it cannot copy) made of a random token that the holder writes into its lock file, which only the
// home's own user can read: no other user can know the name, so none can take it first. Its length, for
// bind and connect, in `length`.
sockaddr_un addressOf(const std::string& token, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = std::string(kApplicationSocketPrefix) + token;
  const std::size_t n = std::min(name.size(), sizeof address.sun_path - 2);
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

// A fresh token: random bytes in hex; empty when the system gives none.
std::string newToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

// The token the holder of `home` wrote into its lock file; empty when there is none (a holder that
// takes no links, or one that has not named its socket yet).
std::string tokenOf(const std::string& home) {
  const int fd = ::open((home + "/" + kApplicationLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[2 * kTokenBytes + 1] = {};
  const ssize_t n = ::pread(fd, buffer, 2 * kTokenBytes, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(2 * kTokenBytes)) return {};
  for (const char c : std::string(buffer, 2 * kTokenBytes)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(buffer, 2 * kTokenBytes);
}

// Waits until `fd` is readable (or writable) for at most `ms`; false on a time-out or an error.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The link one later start sent: read until it closed its side, bounded in size and time.
std::optional<std::string> readLink(int fd) {
  std::string link;
  char buffer[1024];
  for (;;) {
    if (!waitFor(fd, POLLIN, kReadTimeoutMs)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return link;
    link.append(buffer, static_cast<std::size_t>(n));
    if (link.size() > kMaximumLinkBytes) return std::nullopt;
  }
}

bool sameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

}  // namespace

struct HomeClaim::Listener {
  int fd = -1;
  std::thread thread;
};

HomeClaim::~HomeClaim() {
  if (listener_) {
    // Wakes the accept, so the thread ends.
    ::shutdown(listener_->fd, SHUT_RDWR);
    if (listener_->thread.joinable()) listener_->thread.join();
  }
  if (socketFd_ >= 0) ::close(socketFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<HomeClaim> HomeClaim::take(const std::string& home, bool takesLinks, bool* heldElsewhere,
                                           std::string* error) {
  if (heldElsewhere) *heldElsewhere = false;
  const std::string path = home + "/" + kApplicationLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
    if (error) *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // A finished run's token names nothing now; the lock file is the user's alone.
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
  }
  std::unique_ptr<HomeClaim> claim(new HomeClaim(home, fd));
  if (takesLinks) claim->openSocket();
  return claim;
}

void HomeClaim::openSocket() {
  const std::string token = newToken();
  if (token.empty()) return;
  socklen_t length = 0;
  const sockaddr_un address = addressOf(token, length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                     ::listen(fd, 4) == 0;
  // Named only once bound: a later start that reads the token finds the socket.
  if (!bound || ::pwrite(lockFd_, token.data(), token.size(), 0) != static_cast<ssize_t>(token.size())) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Later starts queue from now on; their links are taken once `listen` runs.
  socketFd_ = fd;
}

bool HomeClaim::listen(std::function<void(const std::string& link)> received) {
  if (socketFd_ < 0 || listener_) return false;
  const int fd = socketFd_;
  listener_ = std::make_shared<Listener>();
  listener_->fd = fd;
  listener_->thread = std::thread([fd, received = std::move(received)] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the socket was shut down
      }
      if (sameUser(client)) {
        if (const auto link = readLink(client)) {
          received(*link);
          if (waitFor(client, POLLOUT, kReadTimeoutMs)) {
            (void)::send(client, kTakenAnswer, sizeof kTakenAnswer - 1, MSG_NOSIGNAL);
          }
        }
      }
      ::close(client);
    }
  });
  // The process ends without undoing this (its end releases the lock and the socket); a claim that is
  // destroyed stops the thread first.
  return true;
}

bool handOver(const std::string& home, const std::string& link, double seconds) {
  const auto grace = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSocketGraceSeconds);
  for (;;) {
    const std::string token = tokenOf(home);
    const int fd = token.empty() ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = false;
    if (fd >= 0) {
      socklen_t length = 0;
      const sockaddr_un address = addressOf(token, length);
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    if (connected) {
      // Only a process of this user is handed the link.
      bool sent = sameUser(fd);
      for (std::size_t at = 0; sent && at < link.size();) {
        const ssize_t n = ::send(fd, link.data() + at, link.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        sent = n > 0;
        if (sent) at += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char answer[sizeof kTakenAnswer] = {};
      bool taken = false;
      // The holder's window may still be coming up: it takes the link once it listens.
      const int waitMs = std::max(kAnswerTimeoutMs, static_cast<int>(seconds * 1000));
      if (sent && waitFor(fd, POLLIN, waitMs)) {
        taken = ::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer) == kTakenAnswer;
      }
      ::close(fd);
      return taken;
    }
    if (fd >= 0) ::close(fd);
    // No socket: the holder takes no links (the headless tour), or has only just taken the lock.
    if (std::chrono::steady_clock::now() >= grace) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace app
