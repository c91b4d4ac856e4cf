// The application as a person leaves it: the built executable opens its window under an X server of its
// own (Xvfb) against the stand-in catalogue server on loopback, its launch dialog is closed with a click
// and the catalogue's first page arrives. Then, one stage after the other, nothing is touched for
// kStageSeconds and the share of one core the application's process used over that time is taken, with
// the X server's share of the same time as the baseline of the run (it only serves what the application
// draws):
//   idle            the catalogue's titles, nothing playing;
//   page_playing    the first book's details after its LISTEN button was clicked: the book plays, the
//                   mini player shows it;
//   player_playing  the full player opened from the mini player, playing;
//   player_paused   the full player after space paused it.
// Counters "<stage>_app_core_percent" and "<stage>_x_server_core_percent", and how often the
// application's threads woke over the stage: "<stage>_app_wakeups_per_second" (all of them, each
// switch to sleep counts as the wake-up that ends it) and "<stage>_busiest_thread_wakeups_per_second"
// (the one that woke most). Each round (below) also plays the chapter in a process of its own
// with nothing but the platform's player (no window, no screens) and takes its share over a stage's
// time: "page_playing_decoder_core_percent", what playing costs the application at least, so the
// playing stages can be read as the share beyond it. PELLORAN_IDLE_PROGRAM names
// another build of the executable to measure (an older one, for a before-and-after figure); with
// PELLORAN_IDLE_BASELINE_PROGRAM set, that one goes through the same stages in the same run too, giving
// "<stage>_baseline_core_percent", "<stage>_baseline_x_server_core_percent" and "<stage>_app_to_baseline",
// the ratio of the two applications' shares. A machine's speed drifts by a fifth and more between one
// minute and the next, so each application goes through the stages kRounds times and every figure is
// the median of its rounds; with a baseline the two take turns, which one goes first alternating from
// round to round. PELLORAN_IDLE_PICTURES names a folder that gets a picture of the window (a PPM file)
// at the start of each stage, to see that the stage shows what it should.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <unistd.h>

#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"

namespace {

using namespace xsession;

constexpr double kStageSeconds = 10;
constexpr int kRounds = 5;
// Time for what a step started to arrive and settle (the first page and its pictures, a chapter's
// sound and waveform, a screen sliding in) before a stage is measured.
constexpr double kRestSeconds = 3;
// Chapters long enough that none ends while the stages run.
constexpr double kChapterSeconds = 180;
// Where things are in the phone window at one pixel per point: the login dialog's "Close", the
// catalogue's first row, the details' LISTEN button, the mini player above the tab bar (its pause
// button at the right end) and the full player's pause button.
constexpr int kCloseX = 315, kCloseY = 274;
constexpr int kFirstRowX = 200, kFirstRowY = 300;
constexpr int kListenX = 188, kListenY = 280;
constexpr int kMiniPlayerX = 200, kMiniPlayerY = 704, kMiniPlayerPauseX = 348;
constexpr int kPauseX = 187, kPauseY = 694;
constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";

enum Stage { kIdle, kPagePlaying, kPlayerPlaying, kPlayerPaused, kStageCount };
constexpr std::array<const char*, kStageCount> kStageNames = {"idle", "page_playing", "player_playing", "player_paused"};

struct Shares {
  double app = -1;
  double xServer = -1;
  double wakeups = -1;         // per second, all the application's threads
  double busiestWakeups = -1;  // per second, its thread that woke most
};

// Each thread's count of switches to sleep (voluntary context switches) by thread id; a thread that
// ended before the second look loses its count, one that began after it counts from zero.
std::map<std::string, long> sleepCounts(pid_t pid) {
  std::map<std::string, long> counts;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        counts[entry.path().filename().string()] = std::stol(line.substr(line.find(':') + 1));
        break;
      }
    }
  }
  return counts;
}

// Wake-ups per second between two looks: all threads', and the busiest thread's.
std::pair<double, double> wakeupRates(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                                      double wall) {
  long total = 0, busiest = 0;
  for (const auto& [tid, count] : after) {
    const auto was = before.find(tid);
    const long woke = count - (was == before.end() ? 0 : was->second);
    total += woke;
    busiest = std::max(busiest, woke);
  }
  return {static_cast<double>(total) / wall, static_cast<double>(busiest) / wall};
}

using StageShares = std::array<Shares, kStageCount>;

// The middle value (the mean of the two middle ones for an even count); negative for none.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each figure of each stage, the median of the rounds that reached the stage (negative when none did).
StageShares medians(const std::vector<StageShares>& rounds) {
  StageShares out;
  for (std::size_t stage = 0; stage < kStageCount; ++stage) {
    for (double Shares::*figure : {&Shares::app, &Shares::xServer, &Shares::wakeups, &Shares::busiestWakeups}) {
      std::vector<double> values;
      for (const StageShares& round : rounds) {
        if (round[stage].app >= 0) values.push_back(round[stage].*figure);
      }
      out[stage].*figure = median(values);
    }
  }
  return out;
}

// Clicked again every half second until `shown` holds (the first click may come before the window took
// the pointer's focus, or before the screen under it was ready).
bool clickUntilShown(Display* x, WindowId window, int px, int py, const std::function<bool()>& shown) {
  int polls = 0;
  return eventually([&] {
    if (polls++ % 25 == 0) click(x, window, px, py);
    return shown();
  }, 30);
}

void rest(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The stages of one run of `program`; a stage that could not be reached (and those after it) keeps
// negative shares.
StageShares stagedRun(const std::string& program, const std::string& serverURL, const std::filesystem::path& home,
                      const std::string& label) {
  StageShares shares;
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
  const char* pictures = std::getenv("PELLORAN_IDLE_PICTURES");
  const auto measure = [&](Stage stage) {
    rest(kRestSeconds);
    if (pictures && *pictures) {
      WindowPicture(x, window).save((std::filesystem::path(pictures) / (label + "-" + kStageNames[stage] + ".ppm")).string());
    }
    const double appBefore = processCpuSeconds(app.pid());
    const double serverBefore = processCpuSeconds(display.pid());
    const auto sleepsBefore = sleepCounts(app.pid());
    const auto start = std::chrono::steady_clock::now();
    rest(kStageSeconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shares[stage].app = 100 * (processCpuSeconds(app.pid()) - appBefore) / wall;
    shares[stage].xServer = 100 * (processCpuSeconds(display.pid()) - serverBefore) / wall;
    std::tie(shares[stage].wakeups, shares[stage].busiestWakeups) = wakeupRates(sleepsBefore, sleepCounts(app.pid()), wall);
  };
  // The colour somewhere within `dx` and `dy` of the point.
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  const Pixel blue{0, 122, 255}, black{0, 0, 0};

  const auto dialogShown = [&] { return shows(kCloseX, kCloseY, 30, 10, blue, 24); };
  if (eventually(dialogShown, 30)) clickUntilShown(x, window, kCloseX, kCloseY, [&] { return !dialogShown(); });
  measure(kIdle);

  const auto detailsShown = [&] { return shows(kListenX, kListenY, 20, 5, blue, 24); };
  const auto miniPlayerShown = [&] { return shows(kMiniPlayerPauseX, kMiniPlayerY, 4, 6, black, 8); };
  if (!clickUntilShown(x, window, kFirstRowX, kFirstRowY, detailsShown)) return shares;
  rest(1);  // the details slide in
  if (!clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) return shares;
  measure(kPagePlaying);

  if (!clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY,
                       [&] { return !miniPlayerShown() && shows(kPauseX, kPauseY, 8, 6, black, 8); })) {
    return shares;
  }
  measure(kPlayerPlaying);

  pressKey(x, XK_space);
  measure(kPlayerPaused);
  app.stop();
  std::filesystem::remove_all(home);
  return shares;
}

// The share of a core the chapter at `chapterURL` takes playing alone (decoder_alone.cpp), over a
// stage's time after the same rest as a stage; negative when it could not run.
double decoderAloneShare(const std::string& chapterURL) {
  ChildProcess player({DECODER_ALONE_PROGRAM, chapterURL}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  if (!player.started()) return -1;
  rest(kRestSeconds);
  const double before = processCpuSeconds(player.pid());
  const auto start = std::chrono::steady_clock::now();
  rest(kStageSeconds);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double after = processCpuSeconds(player.pid());
  if (before < 0 || after < 0) return -1;
  player.stop();
  return 100 * (after - before) / wall;
}

void BM_IdleWindow(benchmark::State& state) {
  const char* chosen = std::getenv("PELLORAN_IDLE_PROGRAM");
  const char* baseline = std::getenv("PELLORAN_IDLE_BASELINE_PROGRAM");
  const std::string program = chosen && *chosen ? chosen : PELLORAN_PROGRAM;
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  catalogue::CatalogueServer server(std::make_shared<catalogue::CatalogueState>(books));
  const std::string chapter = catalogue::makeVaryingToneWav(kChapterSeconds, 8000, 0.1);
  std::string firstChapter;  // every chapter is the same sound: any one is the chapter LISTEN plays
  for (const auto& book : books.books) {
    for (const auto& c : book.chapters) {
      if (!c.link.starts_with("/files/")) continue;
      server.setFile(c.link.substr(7), chapter);
      if (firstChapter.empty()) firstChapter = c.link;
    }
  }
  server.start();
  const auto home = std::filesystem::temp_directory_path() / ("pelloran-idle-bench-" + std::to_string(::getpid()));
  StageShares measured, base;
  double decoderAlone = -1;
  const bool withBaseline = baseline && *baseline;
  for (auto _ : state) {
    std::vector<StageShares> appRounds, baseRounds;
    std::vector<double> decoder;
    for (int round = 0; round < kRounds; ++round) {
      // Each round's pictures go under names of their own.
      const std::string suffix = round == 0 ? "" : "-" + std::to_string(round + 1);
      const bool baselineFirst = withBaseline && round % 2 == 1;
      if (baselineFirst) baseRounds.push_back(stagedRun(baseline, server.baseUrl(), home, "baseline" + suffix));
      appRounds.push_back(stagedRun(program, server.baseUrl(), home, "app" + suffix));
      if (withBaseline && !baselineFirst) baseRounds.push_back(stagedRun(baseline, server.baseUrl(), home, "baseline" + suffix));
      if (firstChapter.empty()) continue;
      if (const double share = decoderAloneShare(server.baseUrl() + firstChapter); share >= 0) decoder.push_back(share);
    }
    measured = medians(appRounds);
    if (withBaseline) base = medians(baseRounds);
    decoderAlone = median(decoder);
    state.SetIterationTime(static_cast<double>(kStageCount) * kStageSeconds);
  }
  server.stop();
  if (measured[kIdle].app < 0) {
    state.SkipWithError("the application's window did not come up under Xvfb");
    return;
  }
  for (int stage = 0; stage < kStageCount; ++stage) {
    const std::string name = kStageNames[static_cast<std::size_t>(stage)];
    const Shares& m = measured[static_cast<std::size_t>(stage)];
    const Shares& b = base[static_cast<std::size_t>(stage)];
    // A stage not reached has no figure (rather than a negative one).
    if (m.app >= 0) {
      state.counters[name + "_app_core_percent"] = m.app;
      state.counters[name + "_x_server_core_percent"] = m.xServer;
      state.counters[name + "_app_wakeups_per_second"] = m.wakeups;
      state.counters[name + "_busiest_thread_wakeups_per_second"] = m.busiestWakeups;
    }
    if (b.app >= 0) {
      state.counters[name + "_baseline_core_percent"] = b.app;
      state.counters[name + "_baseline_x_server_core_percent"] = b.xServer;
      if (m.app >= 0) state.counters[name + "_app_to_baseline"] = b.app > 0 ? m.app / b.app : 0;
    }
  }
  if (decoderAlone >= 0) state.counters["page_playing_decoder_core_percent"] = decoderAlone;
  if (measured[kPlayerPaused].app < 0) state.SkipWithError("a playing stage could not be reached in the window");
}

BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
