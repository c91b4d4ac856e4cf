#include "platform/window/window_shell.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/webkit/authentication_session.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/shape_layer.h"
#include "platform/window/url_opener.h"
#include "x11_desktop.h"

namespace platform {
namespace {

constexpr double kDesktopShare = 0.9;  // of the desktop's usable height (and width) the window may take
constexpr double kScales[] = {3, 2, 1.5, 1};
constexpr double kSmallestScale = 0.25;
// The mouse a wheel event pushed with Ctrl held comes from (pushWheel): no device of the desktop has it.
constexpr Uint32 kCtrlWheelMouse = SDL_TOUCH_MOUSEID - 1;

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Size screenSize(const ShellOptions& o) {
  return o.tablet ? Size{WindowShell::kTabletWidth, WindowShell::kTabletHeight}
                  : Size{WindowShell::kPhoneWidth, WindowShell::kPhoneHeight};
}

// The room the desktop leaves for windows (panels and docks excluded), in pixels; nothing when SDL
// cannot say.
std::optional<Size> desktopRoom(SDL_Window* near) {
  const int display = near ? std::max(0, SDL_GetWindowDisplayIndex(near)) : 0;
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    return Size{static_cast<double>(usable.w), static_cast<double>(usable.h)};
  }
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(display, &mode) == 0 && mode.w > 0 && mode.h > 0) {
    return Size{static_cast<double>(mode.w), static_cast<double>(mode.h)};
  }
  return std::nullopt;
}

// The part of a SDL event's type range the shell registered for waking its wait; 0 until open.
std::atomic<Uint32> gWakeEventType{0};

// Whether the view shows on the window: it and its ancestors visible, and some of it inside every
// clipping ancestor (rows scrolled out of a table are not on the screen).
bool onScreen(const View& view) {
  Rect area = view.bounds();
  const View* from = &view;
  for (const View* v = &view; v; v = v->superview()) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
    if (v != &view && (v->clipsToBounds() || !v->superview())) {
      const Rect clip = v->bounds();
      area = from->convertRectTo(area, v).intersection(clip);
      if (area.isNull() || area.isEmpty()) return false;
      from = v;
    }
  }
  return true;
}

// What the running animations show now, on the window's pixel grid: each animated layer's presented
// geometry in pixels, its colours and opacity in 8-bit levels. Two equal answers mean the animations
// moved nothing a person could see in between.
void animatedPicture(const std::vector<std::weak_ptr<const Layer>>& layers, double scale, std::vector<long>& out,
                     std::optional<double> time = std::nullopt) {
  for (const auto& weak : layers) {
    const auto layer = weak.lock();
    if (!layer) continue;
    const LayerPresentation p = layer->presentation(time);
    const auto px = [scale](double v) { return std::lround(v * scale); };
    const auto level = [](double v) { return std::lround(v * 255); };
    // A transform's factors, in pixels at the layer's longer side.
    const double side = std::max({1.0, p.bounds.width(), p.bounds.height()}) * scale;
    const auto factor = [side](double v) { return std::lround(v * side); };
    out.insert(out.end(), {px(p.position.x), px(p.position.y), px(p.bounds.minX()), px(p.bounds.minY()),
                           px(p.bounds.width()), px(p.bounds.height()), px(p.anchorPoint.x * p.bounds.width()),
                           px(p.anchorPoint.y * p.bounds.height()), level(p.opacity), level(p.backgroundColor.red),
                           level(p.backgroundColor.green), level(p.backgroundColor.blue),
                           level(p.backgroundColor.alpha), px(p.cornerRadius), px(p.borderWidth),
                           level(p.borderColor.red), level(p.borderColor.green), level(p.borderColor.blue),
                           level(p.borderColor.alpha), factor(p.transform.a), factor(p.transform.b),
                           factor(p.transform.c), factor(p.transform.d), px(p.transform.tx), px(p.transform.ty)});
    // A repeating animation's own values (a ring's turn, its stroke's ends): a quarter pixel at the
    // layer's longer side, so a turning ring is painted as often as its edge moves a pixel.
    if (auto* animated = dynamic_cast<const AnimatedLayer*>(layer.get())) {
      for (const std::string& path : animated->animatedKeyPaths()) {
        out.push_back(factor(4 * animated->presentedNumber(path, time).value_or(0)));
      }
    }
  }
}

// A spinning indicator that a person can see: one out of sight (a load-more row below the screen) asks
// for no frames.
bool spinning(View& view) {
  if (view.isHidden() || view.alpha() < 0.01) return false;
  if (auto* a = dynamic_cast<ActivityIndicatorView*>(&view); a && a->isAnimating() && onScreen(*a)) return true;
  for (const auto& sub : view.subviews()) {
    if (spinning(*sub)) return true;
  }
  return false;
}

// The desktop video drivers the environment names, in SDL's own order of preference, with the variable
// that names each; a driver SDL was asked for (SDL_VIDEODRIVER) comes alone when it is one of them.
std::vector<std::pair<std::string, std::string>> namedDrivers() {
  std::vector<std::pair<std::string, std::string>> drivers;
  for (const auto& [driver, variable] : {std::pair{"x11", "DISPLAY"}, std::pair{"wayland", "WAYLAND_DISPLAY"}}) {
    const char* value = std::getenv(variable);
    if (value && *value) drivers.emplace_back(driver, variable);
  }
  if (const char* asked = std::getenv("SDL_VIDEODRIVER"); asked && *asked) {
    for (const auto& named : drivers) {
      if (named.first == asked) return {named};
    }
  }
  return drivers;
}

}  // namespace

bool WindowShell::startVideo(std::string* reason) {
  // Only the drivers of the desktop the variables name: left to itself, SDL would fall back to another
  // driver (a console or off-screen one) when that desktop is not there, and run on with a window nobody
  // sees instead of saying so.
  std::string reasons;
  for (const auto& [driver, variable] : namedDrivers()) {
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    const char* value = std::getenv(variable.c_str());
    // SDL's own words, named by the driver when they do not name it already.
    std::string why = SDL_GetError();
    if (!why.starts_with(driver)) why = driver + ": " + why;
    if (!reasons.empty()) reasons += "; ";
    reasons += "cannot open the display " + variable + "=" + (value ? value : "") + " (" + why + ")";
  }
  if (reason) *reason = reasons.empty() ? std::string("no display in the environment") : reasons;
  return false;
}

bool WindowShell::hasDisplayEnvironment() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

void WindowShell::configureDevice(const ShellOptions& options) {
  DeviceInfo info = DeviceInfo::current();
  const Size s = screenSize(options);
  info.idiom = options.tablet ? UserInterfaceIdiom::Pad : UserInterfaceIdiom::Phone;
  info.screenWidth = s.width;
  info.screenHeight = s.height;
  DeviceInfo::setCurrent(info);
}

WindowShell::WindowShell(ShellOptions options) : options_(std::move(options)) {}

WindowShell::~WindowShell() {
  RunLoop::main().setWakeUpHandler({});
  if (window_) {
    Application::shared()->setURLOpener(nullptr);
    Clipboard::general().setDesktopSink(nullptr);
    Clipboard::general().setDesktopSource(nullptr);
  }
  desktop_.reset();  // uses SDL's connection to the desktop, which goes with the video system
  if (sdlWindow_) SDL_DestroyWindow(sdlWindow_);
  if (videoStarted_) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // The last user also closes SDL's own connections (the desktop bus), which would otherwise stay open.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }
}

bool WindowShell::open(std::string* error) {
  requireMainThread("WindowShell::open");
  auto failed = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!hasDisplayEnvironment()) return failed("no display in the environment");
  // The pictures are drawn in memory and handed to the window as they are. Left to itself, the software
  // renderer would put a GPU texture between them, and to get one SDL destroys the window it just showed
  // and opens another: a flash on the desktop and a window id that dies under anyone who found it first.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  std::string reason;
  if (!startVideo(&reason)) return failed(reason);
  videoStarted_ = true;
  // The screen as the device holds it now (a tablet starts in portrait).
  const Size points = Screen::main().bounds().size;
  scale_ = scaleFor(points);
  sdlWindow_ = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(std::lround(points.width * scale_)),
                                static_cast<int>(std::lround(points.height * scale_)), SDL_WINDOW_SHOWN);
  if (!sdlWindow_) return failed(std::string("window: ") + SDL_GetError());
  if (!SDL_GetWindowSurface(sdlWindow_)) return failed(std::string("window pixels: ") + SDL_GetError());
  desktop_ = X11Desktop::make(sdlWindow_);
  SDL_StartTextInput();
  // Work queued on the main queue from any thread ends the shell's wait for events: one wake-up at a
  // time, cleared by the turn that runs the work.
  if (desktop_) {
    RunLoop::main().setWakeUpHandler([pending = wakePending_, waker = desktop_->waker()] {
      if (!pending->exchange(true)) waker->wake();
    });
    return true;
  }
  if (gWakeEventType.load() == 0) {
    const Uint32 type = SDL_RegisterEvents(1);
    if (type != static_cast<Uint32>(-1)) gWakeEventType.store(type);
  }
  RunLoop::main().setWakeUpHandler([pending = wakePending_] {
    const Uint32 type = gWakeEventType.load();
    if (type == 0 || pending->exchange(true)) return;
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
  });
  return true;
}

double WindowShell::scaleFor(Size points) const {
  if (options_.pixelScale > 0) return options_.pixelScale;
  const std::optional<Size> room = desktopRoom(sdlWindow_);
  if (!room || points.width <= 0 || points.height <= 0) return 1;
  const double widthShare = room->width * kDesktopShare, heightShare = room->height * kDesktopShare;
  for (double s : kScales) {
    if (points.width * s <= widthShare && points.height * s <= heightShare) return s;
  }
  // Smaller than one pixel per point: the largest that fits, in twentieths.
  const double fit = std::min(widthShare / points.width, heightShare / points.height);
  return std::max(kSmallestScale, std::floor(fit * 20) / 20);
}

void WindowShell::show(std::shared_ptr<Window> window) {
  requireMainThread("WindowShell::show");
  window_ = std::move(window);
  picture_.reset();
  input_ = std::make_unique<InputRouter>(window_);
  window_->makeKeyAndVisible();
  // Web addresses go to the desktop browser; an authentication session's sign-in page goes there too and
  // comes back through its one-shot loopback receiver.
  Application::shared()->setURLOpener(
      std::make_shared<DesktopAuthenticationBackEnd>(std::make_shared<DesktopURLOpener>()));
  // A copied text reaches the desktop's clipboard too, and a paste takes what the desktop holds.
  Clipboard::general().setDesktopSink([](const std::string& text) { SDL_SetClipboardText(text.c_str()); });
  Clipboard::general().setDesktopSource([]() -> std::optional<std::string> {
    if (!SDL_HasClipboardText()) return std::nullopt;
    char* text = SDL_GetClipboardText();
    if (!text) return std::nullopt;
    std::string out(text);
    SDL_free(text);
    return out;
  });
  dirty_ = true;
}

void WindowShell::followWindowSize() {
  if (!window_ || !sdlWindow_) return;
  const Size s = window_->bounds().size;
  if (s != shownPoints_) {
    // A new size (the device turned): the scale that fits the desktop for it.
    shownPoints_ = s;
    scale_ = scaleFor(s);
  }
  const int w = static_cast<int>(std::lround(s.width * scale_)), h = static_cast<int>(std::lround(s.height * scale_));
  int cw = 0, ch = 0;
  SDL_GetWindowSize(sdlWindow_, &cw, &ch);
  if (cw != w || ch != h) {
    SDL_SetWindowSize(sdlWindow_, w, h);
    // Centred again, so the turned window stays whole on the desktop.
    SDL_SetWindowPosition(sdlWindow_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    dirty_ = true;
  }
}

const WindowShell::TreeLook& WindowShell::look() const {
  const std::uint64_t changes = TreeChanges::count();
  if (!look_.looked || look_.changes != changes) {
    look_.looked = true;
    look_.changes = changes;
    look_.animated.clear();
    // The layers that show a running animation of any kind, masks included; a hidden layer shows
    // nothing, its animations neither (the waveform's bar layers are hidden: their view draws them), so
    // frames are asked for only by what shows.
    if (window_) look_.animated = Renderer::animatedLayers(*window_->layer(), Clock::current()->monotonic());
    look_.spinning = window_ && spinning(*window_);
  }
  return look_;
}

bool WindowShell::moving() const {
  return window_ && (!look().animated.empty() || look().spinning || (input_ && input_->gestureInProgress()));
}

bool WindowShell::drawDue(double now) {
  movingSeen_ = -1;
  if (dirty_ || lastDraw_ < 0 || TreeChanges::count() != drawnChanges_ || (picture_ && picture_->pending())) {
    return true;
  }
  if (now - lastDraw_ < kFrameSeconds) return false;
  movingSeen_ = moving() ? 1 : 0;
  if (movingSeen_ == 0) return false;
  // A spinner or a gesture under way: every frame. Animations alone: a frame once they moved a pixel,
  // so a slow slide costs as many pictures as it moves pixels, and a still one none.
  if (look().spinning || (input_ && input_->gestureInProgress())) return true;
  std::vector<long> picture;
  animatedPicture(look().animated, scale_, picture);
  return picture != drawnAnimations_;
}

double WindowShell::nextAnimationFrame(double from) const {
  // Animations run on the platform clock; the turns wait on the steady one.
  const double clockOffset = Clock::current()->monotonic() - seconds();
  std::vector<long> picture;
  double at = from;
  for (int frame = 1; frame <= kLookAheadFrames; ++frame) {
    at = from + frame * kFrameSeconds;
    picture.clear();
    animatedPicture(look().animated, scale_, picture, at + clockOffset);
    if (picture != drawnAnimations_) break;
  }
  return at;
}

void WindowShell::draw() {
  if (!window_ || !sdlWindow_) return;
  followWindowSize();
  if (!picture_) picture_ = std::make_unique<WindowPicture>(window_);
  // A spinner or a gesture under way changes the picture without saying where: it is painted whole.
  const bool whole = look().spinning || (input_ && input_->gestureInProgress());
  const WindowPicture::Painted painted = picture_->update(scale_, whole);
  lastDraw_ = seconds();
  // Counted after the picture: what drawing itself touched (layout, display marks) is in it, or marked
  // for the next one (WindowPicture::pending).
  drawnChanges_ = TreeChanges::count();
  drawnAnimations_.clear();
  animatedPicture(look().animated, scale_, drawnAnimations_);
  const std::shared_ptr<Bitmap>& frame = picture_->bitmap();
  if (!frame) return;
  const int w = frame->width, h = frame->height;
  SDL_Surface* surface = SDL_GetWindowSurface(sdlWindow_);
  if (!surface) return;
  // The window's pixels: a new surface (the first picture, a new window size) gets the whole picture,
  // and so does the window after the desktop told of it (it may have been covered or exposed).
  const bool wholeShown = painted.whole || exposed_ || surface != shownSurface_ || w != shownWidth_ ||
                          h != shownHeight_ || surface->w != w || surface->h != h;
  dirty_ = false;
  exposed_ = false;
  shownSurface_ = surface;
  shownWidth_ = w, shownHeight_ = h;
  if (!wholeShown && painted.areas.empty()) return;  // nothing visible changed
  std::vector<SDL_Rect> rects;
  if (!wholeShown) {
    // Only the rectangles painted again go to the desktop: the rest of the window keeps its pixels.
    for (const Rect& r : painted.areas) {
      rects.push_back(SDL_Rect{static_cast<int>(r.minX()), static_cast<int>(r.minY()), static_cast<int>(r.width()),
                               static_cast<int>(r.height())});
    }
  }
  // On an X server the picture's own pixels go to the window, not copied into SDL's surface first.
  if (desktop_ && surface->w == w && surface->h == h && desktop_->present(frame->bytes.data(), w, h, frame->stride, rects)) {
    desktopShown_ = true;
    return;
  }
  // SDL's surface missed the pictures the desktop was handed: it takes the whole one.
  if (std::exchange(desktopShown_, false)) rects.clear();
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(frame->bytes.data(), w, h, 32, frame->stride,
                                                           SDL_PIXELFORMAT_ARGB8888);
  if (!source) return;
  // The premultiplied picture is shown over black: its colour is copied as it is.
  SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
  if (!rects.empty()) {
    for (SDL_Rect rect : rects) {
      SDL_Rect to = rect;
      SDL_BlitSurface(source, &rect, surface, &to);
    }
    SDL_UpdateWindowSurfaceRects(sdlWindow_, rects.data(), static_cast<int>(rects.size()));
  } else {
    if (surface->w == w && surface->h == h) {
      SDL_BlitSurface(source, nullptr, surface, nullptr);
    } else {
      // The window has not taken its new size yet: the picture fills it.
      SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
      SDL_BlitScaled(source, nullptr, surface, nullptr);
    }
    SDL_UpdateWindowSurface(sdlWindow_);
  }
  SDL_FreeSurface(source);
}

std::shared_ptr<Image> WindowShell::capture() {
  requireMainThread("WindowShell::capture");
  if (drawDue(seconds())) draw();
  if (!sdlWindow_ || !shownSurface_) return nullptr;
  // What the window shows: the picture the desktop was handed, or else SDL's surface.
  if (desktopShown_ && picture_ && picture_->bitmap()) {
    auto shown = std::make_shared<Bitmap>(*picture_->bitmap());
    // The window has no alpha: a pixel less than opaque shows over black, as its colour stands.
    for (int y = 0; y < shown->height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(shown->bytes.data() + static_cast<std::ptrdiff_t>(y) * shown->stride);
      for (int x = 0; x < shown->width; ++x) row[x] |= 0xff000000u;
    }
    return std::make_shared<Image>(shown, scale_);
  }
  SDL_Surface* surface = SDL_GetWindowSurface(sdlWindow_);
  if (!surface) return nullptr;
  auto bitmap = Bitmap::make(surface->w, surface->h);
  if (SDL_ConvertPixels(surface->w, surface->h, surface->format->format, surface->pixels, surface->pitch,
                        SDL_PIXELFORMAT_ARGB8888, bitmap->bytes.data(), bitmap->stride) != 0) {
    return nullptr;
  }
  return std::make_shared<Image>(bitmap, scale_);
}

void WindowShell::handleEvents() {
  // On an X server SDL reads the connection (a few system calls each time) only when the last sleep
  // saw it speak, and at least every kQuietReadSeconds (what SDL gathers besides the connection: a
  // signal's quit, an input method's text). The frames of a slide leave it alone.
  const double now = seconds();
  if (desktop_ && desktop_->takeQuietWait() && now - lastRead_ < kQuietReadSeconds &&
      !SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
    return;
  }
  lastRead_ = now;
  SDL_Event e;
  const Uint32 wakeType = gWakeEventType.load();
  while (SDL_PollEvent(&e)) {
    // Waking for queued work changes nothing by itself; what the work changes counts (TreeChanges).
    if (wakeType != 0 && e.type == wakeType) continue;
    dirty_ = true;
    const auto at = [&](int x, int y) { return Point{x / scale_, y / scale_}; };
    switch (e.type) {
      case SDL_QUIT: closed_ = true; break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
        // Shown, exposed, resized, moved: the desktop may hold none of the window's pixels any more.
        exposed_ = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        if (!input_) break;
        std::optional<DesktopInput::Button> button;
        if (e.button.button == SDL_BUTTON_LEFT) button = DesktopInput::Button::Left;
        else if (e.button.button == SDL_BUTTON_RIGHT) button = DesktopInput::Button::Right;
        else if (e.button.button == SDL_BUTTON_MIDDLE) button = DesktopInput::Button::Middle;
        if (!button) break;
        mouse_ = at(e.button.x, e.button.y);
        if (e.type == SDL_MOUSEBUTTONDOWN) input_->pointerDown(mouse_, *button, std::max<int>(1, e.button.clicks));
        else input_->pointerUp(mouse_, *button);
        break;
      }
      case SDL_MOUSEMOTION:
        mouse_ = at(e.motion.x, e.motion.y);
        if (input_) input_->pointerMoved(mouse_);
        break;
      case SDL_MOUSEWHEEL: {
        // The keyboard's modifiers as they are: Ctrl held through several notches pinches at each.
        const bool ctrl = (SDL_GetModState() & KMOD_CTRL) != 0 || e.wheel.which == kCtrlWheelMouse;
        const int dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        if (input_) input_->wheel(at(e.wheel.mouseX, e.wheel.mouseY), dy, ctrl, seconds());
        break;
      }
      case SDL_TEXTINPUT:
        // Space without a text input to type into is the play/pause key (the input knows).
        if (input_) input_->text(e.text.text);
        break;
      case SDL_KEYDOWN: {
        const SDL_Keycode k = e.key.keysym.sym;
        const bool control = (e.key.keysym.mod & KMOD_CTRL) != 0;
        // The desktop's own quit key: the same orderly end as closing the window.
        if (k == SDLK_q && control) {
          closed_ = true;
          break;
        }
        if (!input_) break;
        using K = DesktopInput::Key;
        const DesktopInput::Modifiers modifiers{.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0};
        std::optional<K> key;
        if (control) {
          if (k == SDLK_r) key = K::Rotate;
          else if (k == SDLK_a) key = K::SelectAll;
          else if (k == SDLK_c) key = K::Copy;
          else if (k == SDLK_x) key = K::Cut;
          else if (k == SDLK_v) key = K::Paste;
        } else {
          switch (k) {
            case SDLK_RETURN:
            case SDLK_KP_ENTER: key = K::Return; break;
            case SDLK_BACKSPACE: key = K::Backspace; break;
            case SDLK_DELETE: key = K::Delete; break;
            case SDLK_ESCAPE: key = K::Escape; break;
            case SDLK_TAB: key = K::Tab; break;
            case SDLK_LEFT: key = K::Left; break;
            case SDLK_RIGHT: key = K::Right; break;
            case SDLK_UP: key = K::Up; break;
            case SDLK_DOWN: key = K::Down; break;
            case SDLK_HOME: key = K::Home; break;
            case SDLK_END: key = K::End; break;
            case SDLK_AUDIOPLAY: key = K::PlayPause; break;
            case SDLK_AUDIONEXT: key = K::NextTrack; break;
            case SDLK_AUDIOPREV: key = K::PreviousTrack; break;
            // The desktop's menu key, and its usual stand-in Shift+F10.
            case SDLK_APPLICATION:
            case SDLK_MENU: key = K::Menu; break;
            case SDLK_F10:
              if (modifiers.shift) key = K::Menu;
              break;
            default: break;
          }
        }
        if (key) input_->key(*key, modifiers);
        break;
      }
      default: break;
    }
  }
}

bool WindowShell::turn(double maxWait) {
  requireMainThread("WindowShell::turn");
  if (closed_) return false;
  // Work queued so far, then what the person did, then the picture when something changed.
  RunLoop::main().runQueued(kFrameSeconds);
  handleEvents();
  if (input_) input_->settle(seconds());
  const double looked = seconds();
  bool drew = false;
  if (!closed_ && drawDue(looked)) {
    draw();
    drew = true;
  }
  if (closed_) return false;
  // Sleep until an event comes, work is queued (a timer's included: it arrives as queued work) or, while
  // something moves, its next frame is due. Nothing polls: a frame that was due but showed no pixel
  // moved is looked at again a frame later, not at once. (What moves is looked up again only when a
  // picture was drawn: drawing may start or end animations.)
  double wait = maxWait;
  const bool isMoving = !drew && movingSeen_ >= 0 ? movingSeen_ == 1 : moving();
  // Drawing marked areas for the next picture (a view's drawing started an animation): a frame later.
  if (isMoving || (picture_ && picture_->pending())) {
    double next = lastDraw_ + kFrameSeconds;
    if (next <= looked) next = looked + kFrameSeconds;
    // Animations alone: the turn sleeps until the frame where they show something a pixel away, not
    // every frame to look (a slow slide moves a pixel every few frames). Their end comes as queued work.
    const bool onlyAnimations = !(picture_ && picture_->pending()) && !look().spinning &&
                                !(input_ && input_->gestureInProgress()) && !look().animated.empty();
    if (onlyAnimations) next = std::max(next, nextAnimationFrame(next - kFrameSeconds));
    wait = std::clamp(next - seconds(), 0.0, maxWait);
  }
  // Work queued from here on wakes the sleep again; work queued before is seen in the queue.
  wakePending_->store(false);
  if (wait > 0 && !RunLoop::main().hasQueuedWork()) {
    // (Synthetic input pushed by this thread is in SDL's queue already: it is handled first.)
    if (!desktop_) {
      SDL_WaitEventTimeout(nullptr, static_cast<int>(std::ceil(wait * 1000)));
    } else if (!SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) {
      desktop_->wait(wait);
    }
  }
  return true;
}

int WindowShell::run() {
  while (turn(kIdleWaitSeconds)) {
  }
  // Gone from the desktop at once, whatever work the end of the process still waits for.
  if (sdlWindow_) SDL_HideWindow(sdlWindow_);
  return 0;
}

bool WindowShell::turnUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  const double end = seconds() + timeoutSeconds;
  while (!predicate()) {
    if (seconds() >= end || !turn(std::min(kFrameSeconds, std::max(0.0, end - seconds())))) return predicate();
  }
  return true;
}

void WindowShell::pushMouseButton(Point p, bool down, ShellButton button, int clicks) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(sdlWindow_);
  e.button.button = button == ShellButton::Right    ? SDL_BUTTON_RIGHT
                    : button == ShellButton::Middle ? SDL_BUTTON_MIDDLE
                                                    : SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = static_cast<Uint8>(std::clamp(clicks, 1, 255));
  e.button.x = static_cast<int>(std::lround(p.x * scale_));
  e.button.y = static_cast<int>(std::lround(p.y * scale_));
  SDL_PushEvent(&e);
}

void WindowShell::pushMouseMotion(Point p, bool buttonHeld) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(sdlWindow_);
  e.motion.state = buttonHeld ? SDL_BUTTON_LMASK : 0;
  e.motion.x = static_cast<int>(std::lround(p.x * scale_));
  e.motion.y = static_cast<int>(std::lround(p.y * scale_));
  SDL_PushEvent(&e);
}

void WindowShell::pushWheel(Point p, int notches, bool ctrl) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(sdlWindow_);
  e.wheel.y = notches;
  e.wheel.preciseY = static_cast<float>(notches);
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  // Ctrl held for this event alone, the keyboard's own state left as it is.
  if (ctrl) e.wheel.which = kCtrlWheelMouse;
  e.wheel.mouseX = static_cast<int>(std::lround(p.x * scale_));
  e.wheel.mouseY = static_cast<int>(std::lround(p.y * scale_));
  SDL_PushEvent(&e);
}

void WindowShell::pushKey(ShellKey key) {
  if (key == ShellKey::Space) return pushText(" ");
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(sdlWindow_);
  e.key.state = SDL_PRESSED;
  switch (key) {
    case ShellKey::Return: e.key.keysym.sym = SDLK_RETURN; break;
    case ShellKey::Backspace: e.key.keysym.sym = SDLK_BACKSPACE; break;
    case ShellKey::Escape: e.key.keysym.sym = SDLK_ESCAPE; break;
    case ShellKey::PlayPause: e.key.keysym.sym = SDLK_AUDIOPLAY; break;
    case ShellKey::NextTrack: e.key.keysym.sym = SDLK_AUDIONEXT; break;
    case ShellKey::PreviousTrack: e.key.keysym.sym = SDLK_AUDIOPREV; break;
    case ShellKey::Rotate:
      e.key.keysym.sym = SDLK_r;
      e.key.keysym.mod = KMOD_LCTRL;
      break;
    case ShellKey::Space: break;
  }
  SDL_PushEvent(&e);
}

void WindowShell::pushKey(DesktopInput::Key key, DesktopInput::Modifiers modifiers) {
  using K = DesktopInput::Key;
  if (key == K::Space) return pushText(" ");
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(sdlWindow_);
  e.key.state = SDL_PRESSED;
  Uint16 mod = modifiers.shift ? KMOD_LSHIFT : KMOD_NONE;
  SDL_Keycode sym = SDLK_UNKNOWN;
  switch (key) {
    case K::Return: sym = SDLK_RETURN; break;
    case K::Backspace: sym = SDLK_BACKSPACE; break;
    case K::Delete: sym = SDLK_DELETE; break;
    case K::Escape: sym = SDLK_ESCAPE; break;
    case K::Tab: sym = SDLK_TAB; break;
    case K::Left: sym = SDLK_LEFT; break;
    case K::Right: sym = SDLK_RIGHT; break;
    case K::Up: sym = SDLK_UP; break;
    case K::Down: sym = SDLK_DOWN; break;
    case K::Home: sym = SDLK_HOME; break;
    case K::End: sym = SDLK_END; break;
    case K::SelectAll: sym = SDLK_a, mod |= KMOD_LCTRL; break;
    case K::Copy: sym = SDLK_c, mod |= KMOD_LCTRL; break;
    case K::Cut: sym = SDLK_x, mod |= KMOD_LCTRL; break;
    case K::Paste: sym = SDLK_v, mod |= KMOD_LCTRL; break;
    case K::PlayPause: sym = SDLK_AUDIOPLAY; break;
    case K::NextTrack: sym = SDLK_AUDIONEXT; break;
    case K::PreviousTrack: sym = SDLK_AUDIOPREV; break;
    case K::Rotate: sym = SDLK_r, mod |= KMOD_LCTRL; break;
    case K::Menu: sym = SDLK_APPLICATION; break;
    case K::Space: break;
  }
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  SDL_PushEvent(&e);
}

void WindowShell::pushText(const std::string& utf8) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(sdlWindow_);
  std::strncpy(e.text.text, utf8.c_str(), sizeof(e.text.text) - 1);
  SDL_PushEvent(&e);
}

int runInWindow(const ShellOptions& options, const std::function<std::shared_ptr<Window>()>& makeWindow) {
  WindowShell::configureDevice(options);
  WindowShell shell(options);
  std::string why;
  if (!shell.open(&why)) {
    std::fprintf(stderr, "%s\n", kNoDisplayMessage);
    if (!why.empty()) std::fprintf(stderr, "%s%s\n", kNoDisplayReasonPrefix, why.c_str());
    return kNoDisplayExitStatus;
  }
  shell.show(makeWindow());
  exitAfterTermination(shell.run());
}

namespace {
class ShellPersonDevice final : public PersonDevice {
 public:
  explicit ShellPersonDevice(WindowShell& shell) : shell_(shell) {}

  void pointerDown(Point p, Button button, int clicks) override {
    shell_.pushMouseMotion(p, false);
    shell_.pushMouseButton(p, true, shellButton(button), clicks);
    (void)shell_.turn(0);
  }
  void pointerMoved(Point p, bool leftHeld) override {
    shell_.pushMouseMotion(p, leftHeld);
    (void)shell_.turn(0);
  }
  void pointerUp(Point p, Button button) override {
    shell_.pushMouseButton(p, false, shellButton(button));
    (void)shell_.turn(0);
  }
  void wheel(Point p, int notches, bool pinch) override {
    shell_.pushMouseMotion(p, false);
    shell_.pushWheel(p, notches, pinch);
    (void)shell_.turn(0);
  }
  void settleWheel() override {
    (void)shell_.turnUntil([this] { return !shell_.input() || !shell_.input()->gestureInProgress(); }, 2);
  }
  void key(Key key, Modifiers modifiers) override {
    shell_.pushKey(key, modifiers);
    (void)shell_.turn(0);
  }
  void text(const std::string& utf8) override {
    // One event per code point: an event's text is short and must not end inside a sequence.
    for (std::size_t at = 0; at < utf8.size();) {
      std::size_t end = at + 1;
      while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
      shell_.pushText(utf8.substr(at, end - at));
      at = end;
    }
    (void)shell_.turn(0);
  }

  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) override {
    return shell_.turnUntil(condition, timeoutSeconds);
  }

  std::shared_ptr<Image> capture() override { return shell_.capture(); }

 private:
  static ShellButton shellButton(Button button) {
    return button == Button::Right ? ShellButton::Right : button == Button::Middle ? ShellButton::Middle : ShellButton::Left;
  }
  WindowShell& shell_;
};
}  // namespace

std::shared_ptr<PersonDevice> WindowShell::personDevice() { return std::make_shared<ShellPersonDevice>(*this); }

}  // namespace platform
