/*
 * Walks this process's descriptor table, narrows it to non-listening sockets bound to the given
 * local port, and collects the TCP_NODELAY state of each, skipping any descriptor whose lookup
 * fails.
 */
#include "tests/support/socket_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace testsupport {

std::vector<bool> serverSideNoDelay(int port) {
  std::vector<bool> found;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc/self/fd"), ::closedir);
  if (!folder) return found;
  const int own = ::dirfd(folder.get());
  while (const dirent* entry = ::readdir(folder.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Entries such as "." and ".." are not whole numbers, and the listing also contains the
    // descriptor opendir itself holds.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat info{};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    int localPort = -1;
    if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (localPort != port) continue;
    int listening = 0;
    // getsockopt overwrites size with the length it stored, so it is set again before each call.
    size = sizeof listening;
    // The listener shares its local port with the connections it accepted, so the port check alone
    // would let it through.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    int noDelay = 0;
    size = sizeof noDelay;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0) continue;
    found.push_back(noDelay != 0);
  }
  return found;
}

}  // namespace testsupport
