// The window's side of an X server, for what SDL does there at a cost per frame.
// Pictures: SDL's hand-over of the window's pixels (its window surface) ends every picture with a round
// trip to the server, a sleep and a wake-up of the main thread per frame. Here the changed rectangles
// of the picture itself (not copied into SDL's surface first) travel in the requests, so the picture is
// free for the next frame as soon as they are written, and the turn goes on at once.
// Waiting: SDL's wait for events reads the connection several times before and after it sleeps. Here a
// turn sleeps on the connection and on a wake-up of its own (`wake`, from any thread) in one call, and
// says whether the server spoke meanwhile, so SDL reads the connection only when it may hold something.
// Made only for a window of SDL's X11 driver whose visual takes the surface's 32-bit pixels as they
// are; `make` answers null otherwise (another desktop, another pixel layout), and the caller keeps
// SDL's hand-over and wait. Main thread only (the thread SDL's X calls run on), except `wake`; does not
// own the pixels it is handed, which it reads only in `present`.
#pragma once

#include <memory>
#include <vector>

#include <SDL2/SDL.h>

namespace platform {

class X11Desktop {
 public:
  static std::unique_ptr<X11Desktop> make(SDL_Window* window);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Sends these rectangles of a picture as large as the window (32-bit words 0xAARRGGBB, `stride` bytes a
  // row, read only here) to the window and flushes the connection; an empty list sends the whole
  // picture. False when nothing could be sent (no image header for these pixels): the caller hands the
  // picture over through SDL.
  [[nodiscard]] bool present(const void* pixels, int width, int height, int stride, const std::vector<SDL_Rect>& rects);

  // Sleeps until the server has something for the window, `wake` was called, a signal came or `seconds`
  // passed; at once when events were read off the connection already and wait in it.
  void wait(double seconds);
  // Whether the last `wait` ended with nothing come from the server (its time passed, or `wake`): SDL
  // need not read the connection for it. Answered once; false when no wait came since.
  bool takeQuietWait();
  // Ends a `wait` under way, or the next one. Any thread; safe for as long as the returned handle lives,
  // even after the desktop went.
  class Waker;
  std::shared_ptr<Waker> waker() const;

 private:
  struct State;
  explicit X11Desktop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class X11Desktop::Waker {
 public:
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
