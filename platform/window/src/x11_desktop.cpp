#include "x11_desktop.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

namespace platform {

struct X11Desktop::State {
  Display* display = nullptr;
  ::Window window = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  std::shared_ptr<Waker> waker;
  bool quietWait = false;
  // An image header over the picture's pixels (it never owns them), made again for other pixels.
  XImage* image = nullptr;
  const void* imagePixels = nullptr;

  void dropImage() {
    if (!image) return;
    image->data = nullptr;  // the caller's pixels, not Xlib's to free
    XDestroyImage(image);
    image = nullptr;
    imagePixels = nullptr;
  }
};

X11Desktop::Waker::~Waker() { close(fd_); }

void X11Desktop::Waker::wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the wait: nothing is lost when this write cannot add to it.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<X11Desktop> X11Desktop::make(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  auto state = std::make_unique<State>();
  state->display = info.info.x11.display;
  state->window = info.info.x11.window;
  XWindowAttributes attributes;
  if (!state->display || !XGetWindowAttributes(state->display, state->window, &attributes)) return nullptr;
  // 32-bit pixels with the colours at the bytes SDL's 8-8-8 formats put them (a direct-colour visual
  // reads them as SDL's own hand-over does); anything else stays with SDL.
  Visual* visual = attributes.visual;
  if (!visual || (visual->c_class != TrueColor && visual->c_class != DirectColor) ||
      (attributes.depth != 24 && attributes.depth != 32) || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    return nullptr;
  }
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  state->waker = std::make_shared<Waker>(fd);
  state->visual = visual;
  state->depth = attributes.depth;
  state->gc = XCreateGC(state->display, state->window, 0, nullptr);
  if (!state->gc) return nullptr;
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(state)));
}

X11Desktop::X11Desktop(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Desktop::~X11Desktop() {
  state_->dropImage();
  XFreeGC(state_->display, state_->gc);
}

std::shared_ptr<X11Desktop::Waker> X11Desktop::waker() const { return state_->waker; }

bool X11Desktop::present(const void* pixels, int width, int height, int stride, const std::vector<SDL_Rect>& rects) {
  State& s = *state_;
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return false;
  if (!s.image || s.imagePixels != pixels || s.image->width != width || s.image->height != height ||
      s.image->bytes_per_line != stride) {
    s.dropImage();
    s.image = XCreateImage(s.display, s.visual, static_cast<unsigned>(s.depth), ZPixmap, 0,
                           static_cast<char*>(const_cast<void*>(pixels)), static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 32, stride);
    if (!s.image) return false;
    if (s.image->bits_per_pixel != 32) {
      s.dropImage();
      return false;
    }
    s.imagePixels = pixels;
  }
  const auto put = [&](int x, int y, int w, int h) {
    x = std::max(0, x), y = std::max(0, y);
    w = std::min(w, width - x), h = std::min(h, height - y);
    if (w > 0 && h > 0) {
      XPutImage(s.display, s.window, s.gc, s.image, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
  };
  if (rects.empty()) put(0, 0, width, height);
  for (const SDL_Rect& r : rects) put(r.x, r.y, r.w, r.h);
  // Written out now; nothing waits for the server's answer.
  XFlush(s.display);
  return true;
}

void X11Desktop::wait(double seconds) {
  State& s = *state_;
  s.quietWait = false;
  // Events already read off the connection (while a reply was awaited) would not wake the sleep
  // below: they are handled first.
  if (XEventsQueued(s.display, QueuedAlready) > 0) return;
  pollfd fds[2] = {{ConnectionNumber(s.display), POLLIN, 0}, {s.waker->fd(), POLLIN, 0}};
  const int ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
  // A signal ends the sleep (EINTR) and is not quiet: SDL's reading of events carries what it means
  // (a quit).
  const int ready = poll(fds, 2, ms);
  if (ready < 0) return;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    while (read(s.waker->fd(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  s.quietWait = fds[0].revents == 0;
}

bool X11Desktop::takeQuietWait() { return std::exchange(state_->quietWait, false); }

}  // namespace platform
