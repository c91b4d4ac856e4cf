// One application per home: the first start on a home holds an exclusive lock on "<home>/.application"
// for the life of its process and, when it takes links, makes a local socket at once, named in the
// abstract namespace by a random token it writes into that lock file (owner-only: no other user can
// read the name, so none can take it first, and the home holds no socket file a copy could not take),
// and listens on it once its window is up; a later start on the same home
// hands its web link (or nothing) to that socket, waits for the running application to take it, and
// ends. A holder that takes no links (the headless tour) has no socket: a later start says at once that
// the home is in use. Each side checks
// the other's credentials: only processes of the same user hand or take a link, so no other account
// can steer the application or catch its links. Failures: a start that finds the home held but cannot
// hand over (the holder is the headless tour, or is still starting after the wait) is told the home is
// in use. Lock and socket are closed on exec, so programs the application starts hold neither.
// Threading: `claim` and `handOver` on the starting thread; the listener runs on a thread of its own and
// gives each link to its callback on that thread (the callback hops to the main queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app {

inline constexpr char kApplicationLockName[] = ".application";
inline constexpr char kApplicationSocketPrefix[] = "pelloran-home-";
// Said on standard error by a start that handed its link over, and by one that could not.
inline constexpr char kHandedOverMessage[] = "pelloran: the application already runs on this home; the link was handed to it";
inline constexpr char kRaisedMessage[] = "pelloran: the application already runs on this home";
inline constexpr char kHomeInUseMessage[] = "pelloran: this home is in use by another run of the application: ";

class HomeClaim {
 public:
  ~HomeClaim();
  HomeClaim(const HomeClaim&) = delete;
  HomeClaim& operator=(const HomeClaim&) = delete;

  // The home taken for this process; null when another process holds it (`heldElsewhere` set) or the
  // lock file cannot be made (the reason in `error`; the caller goes on without a claim then, as the
  // store will say what is wrong with the home). With `takesLinks`, the socket is made now, so that a
  // later start meanwhile waits for `listen` instead of being turned away.
  [[nodiscard]] static std::unique_ptr<HomeClaim> take(const std::string& home, bool takesLinks, bool* heldElsewhere,
                                                      std::string* error = nullptr);

  // Listens for later starts; each hands a link (empty when it named none) to `received`. False when
  // the socket could not be made (later starts are then told the home is in use), or without
  // `takesLinks`.
  [[nodiscard]] bool listen(std::function<void(const std::string& link)> received);

 private:
  explicit HomeClaim(std::string home, int lockFd) : home_(std::move(home)), lockFd_(lockFd) {}
  void openSocket();
  std::string home_;
  int lockFd_ = -1;
  int socketFd_ = -1;  // bound and listening once openSocket made it
  struct Listener;
  std::shared_ptr<Listener> listener_;
};

// Hands `link` (empty: none) to the application holding `home`, waiting up to `seconds` for a holder
// still starting to take it. False at once (after a moment's grace) when the holder has no socket.
// True once it answered that it took it.
[[nodiscard]] bool handOver(const std::string& home, const std::string& link, double seconds);

}  // namespace app
