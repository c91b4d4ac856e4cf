#include "app/main/home_claim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// The socket's address: a name in the abstract namespace made from the home's path (no file, so the
// home's folder holds nothing a copy of it cannot take, and a killed run leaves nothing behind). Its
// length, for bind and connect, in `length`.
sockaddr_un addressOf(const std::string& home, socklen_t& length) {
  // FNV-1a over the path, the same in every process of this program.
  // One name however the home is spelled (a trailing slash, a link to it).
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(home, error);
  const std::string path = error ? home : canonical.string();
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[64];
  const int n = std::snprintf(name, sizeof name, "%s%016llx", kApplicationSocketPrefix, static_cast<unsigned long long>(hash));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(n));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  return address;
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
    ::close(listener_->fd);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<HomeClaim> HomeClaim::take(const std::string& home, bool* heldElsewhere, std::string* error) {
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
  return std::unique_ptr<HomeClaim>(new HomeClaim(home, fd));
}

bool HomeClaim::listen(std::function<void(const std::string& link)> received) {
  socklen_t length = 0;
  const sockaddr_un address = addressOf(home_, length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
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
  socklen_t length = 0;
  const sockaddr_un address = addressOf(home, length);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // Only a process of this user is handed the link (another user may have taken the name).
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
      if (sent && waitFor(fd, POLLIN, kAnswerTimeoutMs)) {
        taken = ::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer) == kTakenAnswer;
      }
      ::close(fd);
      return taken;
    }
    ::close(fd);
    // The holder may still be starting: its socket comes once its window is up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace app
