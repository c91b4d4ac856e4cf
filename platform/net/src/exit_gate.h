// The order of a process's end for the URL sessions' threads. A session's thread lives until its
// session is invalidated, and one that never is (a shared session) may be inside curl, in a TLS
// exchange, when the process exits: the TLS library's own clean-up at exit frees what that thread is
// using. So the exit closes this gate before that clean-up runs and waits, with no bound on time, until
// no session thread is inside curl; a thread that asks to go in once the gate is closed stays where it
// is until the process is gone.
//
// The wait needs no bound because a thread holds its pass only for work that ends by itself (curl's
// calls on non-blocking sockets, the worker's own bookkeeping). Any wait that may not end by itself (the
// delegate's answer to a trust challenge, a body stream that waits for its provider) is made `Parked`:
// the thread gives up its pass for the wait, and once the gate is closed it never goes back into curl.
//
// Threading: every member may be called from any thread. The gate is never destroyed.
#pragma once

#include <curl/curl.h>

namespace platform {

class ExitGate {
 public:
  // Starts curl (and with it the TLS library) once for the process, and registers the gate's closing
  // to run at exit before the TLS library's clean-up. Returns false when curl could not start.
  [[nodiscard]] static bool ensureCurl();

  // A multi handle whose poll the closing wakes; removed before the handle is cleaned up.
  static void addMulti(CURLM* multi);
  static void removeMulti(CURLM* multi);

  // Whether the gate is closed; a parked wait may stop early when it is.
  [[nodiscard]] static bool closing();

  // A thread's right to work inside curl, for one turn of its loop. Blocks for ever once the gate is
  // closed (the process is ending).
  class Pass {
   public:
    Pass();
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
  };

  // Within a Pass: gives the pass up for a wait that may not end by itself, and takes it back
  // afterwards; blocks for ever at that point when the gate closed meanwhile.
  class Parked {
   public:
    Parked();
    ~Parked();
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
  };
};

}  // namespace platform
