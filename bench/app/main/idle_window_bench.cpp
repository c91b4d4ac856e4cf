// The application as a person leaves it: the built executable opens its window under an X server of its
// own (Xvfb) against the stand-in catalogue server on loopback, its launch dialog is closed with a click,
// the catalogue's first page arrives, and then nothing moves for kIdleSeconds. Reported: the share of one
// core the application's process used over that time (counter "app_core_percent") and, as the baseline
// of the same run, the X server's share ("x_server_core_percent"), which only serves what the application
// draws. PELLORAN_IDLE_PROGRAM names another build of the executable to measure (an older one, for a
// before-and-after figure); with PELLORAN_IDLE_BASELINE_PROGRAM set, that one is measured in the same run
// too and "app_to_baseline" is the ratio of the two shares.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"

namespace {

using namespace xsession;

constexpr double kIdleSeconds = 10;
// Time for the first page of titles and the pictures to arrive once the dialog is closed.
constexpr double kRestSeconds = 3;
// The login dialog's "Close" button on the phone window at one pixel per point.
constexpr int kCloseX = 315;
constexpr int kCloseY = 274;
constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";

struct IdleShares {
  double app = -1;
  double xServer = -1;
};

// One idle run of `program`; negative shares when it could not be set up.
IdleShares idleRun(const std::string& program, const std::string& serverURL, const std::filesystem::path& home) {
  IdleShares shares;
  VirtualDisplay display;
  Display* x = display.connection();
  if (display.name().empty() || !x) return shares;
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ChildProcess app({program},
                   {{"PELLORAN_HOME", home.string()},
                    {"PELLORAN_CATALOGUE_URL", serverURL + "/"},
                    {"PELLORAN_PICTURE_DOMAIN", serverURL.substr(7)},
                    {"PELLORAN_SERVICES_URL", kUnusedLoopback},
                    {"PELLORAN_SIGNIN_URL", kUnusedLoopback},
                    {"DISPLAY", display.name()},
                    {"SDL_VIDEODRIVER", "x11"},
                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                   {"WAYLAND_DISPLAY"});
  WindowId window = 0;
  if (!app.started() || !eventually([&] { return (window = findWindow(x, DefaultRootWindow(x), "Pelloran")) != 0; })) {
    return shares;
  }
  const Pixel closeBlue{0, 122, 255};
  const auto dialogShown = [&] {
    return WindowPicture(x, window).contains(kCloseX - 30, kCloseY - 10, kCloseX + 30, kCloseY + 10, closeBlue);
  };
  if (eventually(dialogShown, 30)) {
    int clicks = 0;
    eventually([&] {
      if (clicks++ % 25 == 0) click(x, window, kCloseX, kCloseY);
      return !dialogShown();
    }, 30);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kRestSeconds));

  const double appBefore = processCpuSeconds(app.pid());
  const double serverBefore = processCpuSeconds(display.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shares.app = 100 * (processCpuSeconds(app.pid()) - appBefore) / wall;
  shares.xServer = 100 * (processCpuSeconds(display.pid()) - serverBefore) / wall;
  app.stop();
  std::filesystem::remove_all(home);
  return shares;
}

void BM_IdleWindow(benchmark::State& state) {
  const char* chosen = std::getenv("PELLORAN_IDLE_PROGRAM");
  const char* baseline = std::getenv("PELLORAN_IDLE_BASELINE_PROGRAM");
  const std::string program = chosen && *chosen ? chosen : PELLORAN_PROGRAM;
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  catalogue::CatalogueServer server(std::make_shared<catalogue::CatalogueState>(books));
  for (const auto& book : books.books) {
    for (const auto& chapter : book.chapters) {
      if (chapter.link.starts_with("/files/")) server.setFile(chapter.link.substr(7), catalogue::makeVaryingToneWav(4, 8000, 0.1));
    }
  }
  server.start();
  const auto home = std::filesystem::temp_directory_path() / ("pelloran-idle-bench-" + std::to_string(::getpid()));
  IdleShares measured, base;
  for (auto _ : state) {
    measured = idleRun(program, server.baseUrl(), home);
    if (baseline && *baseline) base = idleRun(baseline, server.baseUrl(), home);
    state.SetIterationTime(kIdleSeconds);
  }
  server.stop();
  if (measured.app < 0) {
    state.SkipWithError("the application's window did not come up under Xvfb");
    return;
  }
  state.counters["app_core_percent"] = measured.app;
  state.counters["x_server_core_percent"] = measured.xServer;
  if (base.app >= 0) {
    state.counters["baseline_core_percent"] = base.app;
    state.counters["app_to_baseline"] = base.app > 0 ? measured.app / base.app : 0;
  }
}

BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
