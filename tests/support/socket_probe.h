#pragma once

// A look at this process's own TCP sockets, for tests that run a server in-process and want to check how
// its accepted connections are set up (the options a client cannot see from its side). Reads
// /proc/self/fd; any thread; a socket closed while it is read is skipped.

#include <vector>

namespace testsupport {

// For every connected TCP socket of this process whose local port is `port` (the server's side of each
// open connection to it; listeners and the client's own sockets are left out), whether TCP_NODELAY is on.
std::vector<bool> serverSideNoDelay(int port);

}  // namespace testsupport
