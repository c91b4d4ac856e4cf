// Hooks that run on every thread of the process: `start` on a new thread before its own function,
// `end` on it after that function returns or the thread leaves early (pthread_exit, cancellation).
// They cover every thread made through pthread_create as the dynamic linker binds it, which
// std::thread, the dispatch pool, the libraries the process loads and dlsym(RTLD_DEFAULT,
// "pthread_create") all reach: this library defines pthread_create itself (so the executable's
// definition is the one every caller reaches) and starts each thread through a small trampoline
// before handing it to the C library's (or a sanitizer's) pthread_create, found as the next definition.
// Not covered, because nothing outside the C library can run on them before their own function:
// threads the C library starts through its internal thread creation (SIGEV_THREAD timer and
// message-queue notifications, asynchronous I/O and getaddrinfo_a helpers), threads of a
// pthread_create taken from the C library directly (dlsym(RTLD_NEXT) or a dlopen handle of libc), and
// threads made with clone.
//
// Hooks are read when each thread starts and again when it ends, so a thread already running when they
// are set runs only `end`; threads that existed before must be reached another way. One pair of hooks
// per process (the crash reporter's: an alternate signal stack for each thread); null clears. Any
// thread. A failed thread creation reports the C library's error; the hooks do not run then.
//
// In a build with a sanitizer, which intercepts thread creation itself and gives every thread an
// alternate stack of its own, pthread_create is not defined here and the hooks never run.
#pragma once

namespace platform {

class ThreadHooks {
 public:
  using Hook = void (*)();
  static void set(Hook start, Hook end);
};

}  // namespace platform
