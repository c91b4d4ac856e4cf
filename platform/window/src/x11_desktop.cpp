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
  // An image header over the surface's pixels (it never owns them), made again for a new surface.
  XImage* image = nullptr;
  const SDL_Surface* imageSurface = nullptr;
  void* imagePixels = nullptr;

  void dropImage() {
    if (!image) return;
    image->data = nullptr;  // SDL's pixels, not Xlib's to free
    XDestroyImage(image);
    image = nullptr;
    imageSurface = nullptr;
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

bool X11Desktop::present(SDL_Surface* surface, const std::vector<SDL_Rect>& rects) {
  State& s = *state_;
  if (!surface || !surface->pixels || surface->format->BytesPerPixel != 4 || surface->format->Rmask != 0xff0000 ||
      surface->format->Gmask != 0xff00 || surface->format->Bmask != 0xff) {
    return false;
  }
  if (!s.image || s.imageSurface != surface || s.imagePixels != surface->pixels || s.image->width != surface->w ||
      s.image->height != surface->h || s.image->bytes_per_line != surface->pitch) {
    s.dropImage();
    s.image = XCreateImage(s.display, s.visual, static_cast<unsigned>(s.depth), ZPixmap, 0,
                           static_cast<char*>(surface->pixels), static_cast<unsigned>(surface->w),
                           static_cast<unsigned>(surface->h), 32, surface->pitch);
    if (!s.image) return false;
    if (s.image->bits_per_pixel != 32) {
      s.dropImage();
      return false;
    }
    s.imageSurface = surface;
    s.imagePixels = surface->pixels;
  }
  const auto put = [&](int x, int y, int w, int h) {
    x = std::max(0, x), y = std::max(0, y);
    w = std::min(w, surface->w - x), h = std::min(h, surface->h - y);
    if (w > 0 && h > 0) {
      XPutImage(s.display, s.window, s.gc, s.image, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
  };
  if (rects.empty()) put(0, 0, surface->w, surface->h);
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
