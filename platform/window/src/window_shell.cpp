#include "platform/window/window_shell.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/run_loop.h"
#include "platform/webkit/authentication_session.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/renderer.h"
#include "platform/window/url_opener.h"

namespace platform {
namespace {

constexpr double kDesktopShare = 0.9;  // of the desktop's height (and width) the window may take
constexpr double kScales[] = {3, 2, 1.5, 1, 0.75, 0.5};

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Size screenSize(const ShellOptions& o) {
  return o.tablet ? Size{WindowShell::kTabletWidth, WindowShell::kTabletHeight}
                  : Size{WindowShell::kPhoneWidth, WindowShell::kPhoneHeight};
}

bool animating(const Layer& layer) {
  if (!layer.animationKeys().empty()) return true;
  for (const auto& sub : layer.sublayers()) {
    if (animating(*sub)) return true;
  }
  return false;
}

bool spinning(View& view) {
  if (view.isHidden()) return false;
  if (auto* a = dynamic_cast<ActivityIndicatorView*>(&view); a && a->isAnimating()) return true;
  for (const auto& sub : view.subviews()) {
    if (spinning(*sub)) return true;
  }
  return false;
}

}  // namespace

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
  if (window_) Application::shared()->setURLOpener(nullptr);
  if (texture_) SDL_DestroyTexture(texture_);
  if (renderer_) SDL_DestroyRenderer(renderer_);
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
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return failed(std::string("video: ") + SDL_GetError());
  videoStarted_ = true;
  const Size points = screenSize(options_);
  scale_ = options_.pixelScale;
  if (scale_ <= 0) {
    SDL_DisplayMode mode;
    scale_ = kScales[std::size(kScales) - 1];
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      for (double s : kScales) {
        if (points.width * s <= mode.w * kDesktopShare && points.height * s <= mode.h * kDesktopShare) {
          scale_ = s;
          break;
        }
      }
    }
  }
  sdlWindow_ = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(std::lround(points.width * scale_)),
                                static_cast<int>(std::lround(points.height * scale_)), SDL_WINDOW_SHOWN);
  if (!sdlWindow_) return failed(std::string("window: ") + SDL_GetError());
  renderer_ = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_SOFTWARE);
  if (!renderer_) return failed(std::string("renderer: ") + SDL_GetError());
  SDL_StartTextInput();
  return true;
}

void WindowShell::show(std::shared_ptr<Window> window) {
  requireMainThread("WindowShell::show");
  window_ = std::move(window);
  input_ = std::make_unique<InputRouter>(window_);
  window_->makeKeyAndVisible();
  // Web addresses go to the desktop browser; an authentication session's sign-in page goes there too and
  // comes back through its one-shot loopback receiver.
  Application::shared()->setURLOpener(
      std::make_shared<DesktopAuthenticationBackEnd>(std::make_shared<DesktopURLOpener>()));
  dirty_ = true;
}

void WindowShell::followWindowSize() {
  if (!window_ || !sdlWindow_) return;
  const Size s = window_->bounds().size;
  const int w = static_cast<int>(std::lround(s.width * scale_)), h = static_cast<int>(std::lround(s.height * scale_));
  int cw = 0, ch = 0;
  SDL_GetWindowSize(sdlWindow_, &cw, &ch);
  if (cw != w || ch != h) {
    SDL_SetWindowSize(sdlWindow_, w, h);
    dirty_ = true;
  }
}

bool WindowShell::moving() const {
  return window_ && (animating(*window_->layer()) || spinning(*window_) || (input_ && input_->gestureInProgress()));
}

bool WindowShell::drawDue(double now) const {
  if (dirty_ || lastDraw_ < 0 || TreeChanges::count() != drawnChanges_) return true;
  return moving() && now - lastDraw_ >= kFrameSeconds;
}

void WindowShell::draw() {
  if (!window_ || !renderer_) return;
  followWindowSize();
  shown_ = Renderer::renderView(*window_, scale_);
  lastDraw_ = seconds();
  dirty_ = false;
  // Counted after the picture: what drawing itself touched (layout, display marks) is in it.
  drawnChanges_ = TreeChanges::count();
  if (!shown_) return;
  const int w = shown_->pixelWidth(), h = shown_->pixelHeight();
  if (!texture_ || w != textureWidth_ || h != textureHeight_) {
    if (texture_) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_NONE);
    textureWidth_ = w, textureHeight_ = h;
  }
  SDL_UpdateTexture(texture_, nullptr, shown_->bitmap()->bytes.data(), shown_->bitmap()->stride);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
}

std::shared_ptr<Image> WindowShell::capture() {
  requireMainThread("WindowShell::capture");
  if (drawDue(seconds())) draw();
  if (!renderer_ || !texture_) return nullptr;
  // Read back what the window shows: the frame copied again into the renderer, without presenting.
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  auto bitmap = Bitmap::make(w, h);
  if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, bitmap->bytes.data(), bitmap->stride) != 0) {
    return nullptr;
  }
  return std::make_shared<Image>(bitmap, scale_);
}

void WindowShell::handleEvents() {
  SDL_Event e;
  bool resetMod = false;
  while (SDL_PollEvent(&e)) {
    dirty_ = true;
    const auto at = [&](int x, int y) { return Point{x / scale_, y / scale_}; };
    switch (e.type) {
      case SDL_QUIT: closed_ = true; break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (input_ && e.button.button == SDL_BUTTON_LEFT) input_->pointerDown(mouse_ = at(e.button.x, e.button.y));
        break;
      case SDL_MOUSEBUTTONUP:
        if (input_ && e.button.button == SDL_BUTTON_LEFT) input_->pointerUp(mouse_ = at(e.button.x, e.button.y));
        break;
      case SDL_MOUSEMOTION:
        mouse_ = at(e.motion.x, e.motion.y);
        if (input_ && (e.motion.state & SDL_BUTTON_LMASK)) input_->pointerMoved(mouse_);
        break;
      case SDL_MOUSEWHEEL: {
        const bool ctrl = (SDL_GetModState() & KMOD_CTRL) != 0;
        resetMod = resetMod || ctrl;
        const int dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        if (input_) input_->wheel(at(e.wheel.mouseX, e.wheel.mouseY), dy, ctrl, seconds());
        break;
      }
      case SDL_TEXTINPUT: {
        const std::string text(e.text.text);
        // Space without a text input to type into is the play/pause key.
        if (input_ && text == " " && !dynamic_cast<TextField*>(Responder::current()) &&
            !dynamic_cast<TextView*>(Responder::current())) {
          input_->key(InputRouter::Key::Space);
        } else if (input_) {
          input_->text(text);
        }
        break;
      }
      case SDL_KEYDOWN: {
        if (!input_) break;
        const SDL_Keycode k = e.key.keysym.sym;
        using K = InputRouter::Key;
        if (k == SDLK_RETURN || k == SDLK_KP_ENTER) input_->key(K::Return);
        else if (k == SDLK_BACKSPACE) input_->key(K::Backspace);
        else if (k == SDLK_ESCAPE) input_->key(K::Escape);
        else if (k == SDLK_AUDIOPLAY) input_->key(K::PlayPause);
        else if (k == SDLK_AUDIONEXT) input_->key(K::NextTrack);
        else if (k == SDLK_AUDIOPREV) input_->key(K::PreviousTrack);
        else if (k == SDLK_r && (e.key.keysym.mod & KMOD_CTRL)) input_->key(K::Rotate);
        break;
      }
      default: break;
    }
  }
  if (resetMod) SDL_SetModState(KMOD_NONE);
}

bool WindowShell::turn(double maxWait) {
  requireMainThread("WindowShell::turn");
  if (closed_) return false;
  const double now = seconds();
  double wait = maxWait;
  // While something moves, wake in time for its next frame; else only an event or a change of the tree
  // (made by queued work or a timer) ends the wait.
  if (moving()) wait = std::clamp(lastDraw_ + kFrameSeconds - now, 0.0, maxWait);
  // The tree's change ends the wait only once queued work had its chance to run.
  bool checked = false;
  RunLoop::main().runUntil(
      [this, &checked] {
        if (checked && window_ && TreeChanges::count() != drawnChanges_) return true;
        checked = true;
        SDL_PumpEvents();
        return SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE;
      },
      wait);
  handleEvents();
  if (input_) input_->settle(seconds());
  if (!closed_ && drawDue(seconds())) draw();
  return !closed_;
}

int WindowShell::run() {
  while (turn(kIdleWaitSeconds)) {
  }
  return 0;
}

bool WindowShell::turnUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  const double end = seconds() + timeoutSeconds;
  while (!predicate()) {
    if (seconds() >= end || !turn(std::min(kFrameSeconds, std::max(0.0, end - seconds())))) return predicate();
  }
  return true;
}

void WindowShell::pushMouseButton(Point p, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(sdlWindow_);
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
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
  if (ctrl) SDL_SetModState(KMOD_LCTRL);
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(sdlWindow_);
  e.wheel.y = notches;
  e.wheel.preciseY = static_cast<float>(notches);
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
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
    return kNoDisplayExitStatus;
  }
  shell.show(makeWindow());
  return shell.run();
}

namespace {
class ShellPersonDevice final : public PersonDevice {
 public:
  explicit ShellPersonDevice(WindowShell& shell) : shell_(shell) {}

  bool deliver(const Event& event) override {
    if (event.allTouches.size() != 1) return false;
    const Touch& touch = event.allTouches.front();
    if (touch.tapCount > 1) return false;
    switch (touch.phase) {
      case TouchPhase::Began:
        shell_.pushMouseMotion(touch.locationInWindow, false);
        shell_.pushMouseButton(touch.locationInWindow, true);
        break;
      case TouchPhase::Moved:
        shell_.pushMouseMotion(touch.locationInWindow, true);
        break;
      case TouchPhase::Ended:
        shell_.pushMouseButton(touch.locationInWindow, false);
        break;
      default:
        return false;
    }
    (void)shell_.turn(0);
    return true;
  }

  bool typeText(const std::string& utf8) override {
    // One event per code point: an event's text is short and must not end inside a sequence.
    for (std::size_t at = 0; at < utf8.size();) {
      std::size_t end = at + 1;
      while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
      shell_.pushText(utf8.substr(at, end - at));
      at = end;
    }
    (void)shell_.turn(0);
    return true;
  }

  bool pressKey(Key key) override {
    shell_.pushKey(key == Key::Return ? ShellKey::Return : ShellKey::Backspace);
    (void)shell_.turn(0);
    return true;
  }

  bool runUntil(const std::function<bool()>& condition, double timeoutSeconds) override {
    return shell_.turnUntil(condition, timeoutSeconds);
  }

  std::shared_ptr<Image> capture() override { return shell_.capture(); }

 private:
  WindowShell& shell_;
};
}  // namespace

std::shared_ptr<PersonDevice> WindowShell::personDevice() { return std::make_shared<ShellPersonDevice>(*this); }

}  // namespace platform
