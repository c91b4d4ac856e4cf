// The built executable in a real window with chapters from a server that stalls them: the player's
// loading display turns while the bytes do not come, and the sound goes on by itself once the server
// lets them through (a range request for the rest, after the connection's silence). A quit right after a
// book's download started ends within a second and a half, whether the chapters arrive slowly or not at
// all. Every process the test starts is stopped by its id.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/app/main/window_fixture.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace windowtest;

// The chapters' WAV (8000 frames a second, 16-bit mono): a 44-byte header, then 16000 bytes a second.
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kWavBytesPerSecond = 16000;
// Where the loading display's ring turns, over the player screen's cover.
constexpr int kMiddleX = 187, kMiddleY = 352, kMiddleHalf = 24;

std::string chapterPath(std::int64_t book, std::size_t index) {
  return "/chapters/" + std::to_string(book) + "/" + std::to_string(index) + ".wav";
}

// Whether the middle of the window changes within a few looks (something turns there).
bool middleMoves(Display* x, WindowId window) {
  WindowPicture first(x, window);
  for (int look = 0; look < 8; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WindowPicture next(x, window);
    if (!first.valid() || !next.valid()) return false;
    for (int py = kMiddleY - kMiddleHalf; py <= kMiddleY + kMiddleHalf; py += 2) {
      for (int px = kMiddleX - kMiddleHalf; px <= kMiddleX + kMiddleHalf; px += 2) {
        const Pixel a = first.at(px, py), b = next.at(px, py);
        if (a.r != b.r || a.g != b.g || a.b != b.b) return true;
      }
    }
  }
  return false;
}

class WindowStreamTest : public PelloranWindowTest {
 protected:
  // Every chapter of every book is served by `chapters_` with `behaviour` (its body the tone).
  void serveChaptersFrom(testsupport::Behaviour behaviour) {
    behaviour.body = tone_;
    behaviour.contentType = "audio/wav";
    catalogue::Catalogue books = catalogue::sampleCatalogue();
    for (auto& book : books.books) {
      for (std::size_t i = 0; i < book.chapters.size(); ++i) {
        book.chapters[i].link = chapters_->url(chapterPath(book.id, i));
        chapters_->route(chapterPath(book.id, i), behaviour);
      }
    }
    serveCatalogue(books);
  }

  // The window's picture kept for a look, and what the application wrote.
  static std::string saved(Display* x, WindowId window, ChildProcess& app, const std::string& name) {
    WindowPicture(x, window).save((std::filesystem::temp_directory_path() / ("pelloran-stall-" + name + ".ppm")).string());
    return app.errorOutput();
  }

  // A person opens the first book, presses LISTEN and opens the player from the mini player; past the
  // five seconds that came before the stall, the loading display turns there, again and again. The
  // book's identifier, nothing when a step failed.
  std::optional<std::int64_t> playIntoTheStall(Display* x, WindowId window, ChildProcess& app) {
    const Pixel blue{0, 122, 255};
    if (!closeLoginDialog(x, window)) return std::nullopt;
    if (!clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] {
          return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
        })) {
      ADD_FAILURE() << "the details with their LISTEN button";
      return std::nullopt;
    }
    const auto miniPlayerShown = [&] {
      return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                               kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
    };
    if (!clickUntilShown(x, window, kListenX, kListenY, miniPlayerShown)) {
      ADD_FAILURE() << "the mini player";
      return std::nullopt;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!clickUntilShown(x, window, kMiniPlayerX, kMiniPlayerY, [&] { return !miniPlayerShown(); })) {
      ADD_FAILURE() << "the player";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(7) - (std::chrono::steady_clock::now() - started));
    for (int look = 0; look < 3; ++look) {
      if (!middleMoves(x, window)) {
        ADD_FAILURE() << "the loading display turns, look " << look << "\n" << saved(x, window, app, "loading");
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return lastOpenedBook(home_);
  }

  // From now on the chapter's requests get ranges answered, or `rangeAnswer` instead, held until the
  // test releases them when `held`.
  void answerLaterRequests(std::int64_t book, std::optional<testsupport::ExactAnswer> rangeAnswer, bool held = false) {
    testsupport::Behaviour answering{.supportsRanges = true, .held = held, .rangeAnswer = std::move(rangeAnswer)};
    answering.body = tone_;
    answering.contentType = "audio/wav";
    chapters_->route(chapterPath(book, 0), answering);
  }

  // A quit: the process ends with status 0.
  static void endsInOrder(ChildProcess& app) {
    app.signal(SIGTERM);
    const auto status = app.wait(kWaitSeconds);
    ASSERT_TRUE(status) << app.errorOutput();
    EXPECT_EQ(*status, 0) << app.errorOutput();
  }

  // An application in a window of its own, played into the stall.
  struct Stalled {
    VirtualDisplay display;
    WindowId window = 0;
    std::unique_ptr<ChildProcess> app;
    std::optional<std::int64_t> book;  // nothing when a step failed

    // The window's picture kept for a look (named after `name`), and what the application wrote.
    std::string failed(const std::string& name) { return saved(display.connection(), window, *app, name); }
  };
  std::unique_ptr<Stalled> startIntoTheStall() {
    // The first answer names its version (a strong ETag), so the rest may be asked for alone.
    serveChaptersFrom({.trickleBytes = kBeforeStall, .trickleIntervalSeconds = 600, .supportsRanges = true});
    auto stalled = std::make_unique<Stalled>();
    if (stalled->display.name().empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return stalled;
    }
    stalled->app = startInWindow(stalled->display, {}, &stalled->window);
    if (!stalled->window) {
      ADD_FAILURE() << "no window\n" << stalled->app->errorOutput();
      return stalled;
    }
    stalled->book = playIntoTheStall(stalled->display.connection(), stalled->window, *stalled->app);
    if (!stalled->book) ADD_FAILURE() << saved(stalled->display.connection(), stalled->window, *stalled->app, "player");
    return stalled;
  }

  // Five seconds of sound arrive before the stall.
  static constexpr std::size_t kBeforeStall = kWavHeaderBytes + 5 * kWavBytesPerSecond;
  const std::string tone_ = catalogue::makeVaryingToneWav(150, 8000, 0.1);
  std::unique_ptr<testsupport::LoopbackServer> chapters_ = testsupport::LoopbackServer::startHTTP();
};

// The first chapter sends five seconds of sound and then nothing for longer than the application waits
// on a silent connection; the server then answers the range request at once.
TEST_F(WindowStreamTest, AStalledChapterShowsItIsLoadingAndGoesOnWhenTheBytesComeBack) {
  const auto stalled = startIntoTheStall();
  ASSERT_TRUE(stalled->book);
  Display* x = stalled->display.connection();
  const WindowId window = stalled->window;
  const std::int64_t book = *stalled->book;
  EXPECT_EQ(chapters_->requestCount(), 1u) << "nothing asked again before the connection's silence ran out";

  // The server answers again: the rest is asked for from the byte where it stopped, and the sound goes on.
  answerLaterRequests(book, std::nullopt);
  std::chrono::steady_clock::time_point askedAgain;
  ASSERT_TRUE(eventually([&] {
    askedAgain = std::chrono::steady_clock::now();
    return chapters_->requestCount() >= 2;
  }, 40)) << stalled->failed("asked-again");
  EXPECT_EQ(chapters_->requests()[1].header("Range"), "bytes=" + std::to_string(kBeforeStall) + "-");
  ASSERT_TRUE(eventually([&] { return !middleMoves(x, window); }, 20))
      << "the loading display goes\n" << stalled->failed("going-on");
  const double toSound = std::chrono::duration<double>(std::chrono::steady_clock::now() - askedAgain).count();
  // The sound goes on from the stall: the place written passes it.
  StoredPlace place;
  ASSERT_TRUE(eventually([&] {
    place = storedPlace(home_, book);
    return place.position && *place.position > 6;
  }, 30)) << placeText(place) << "\n" << stalled->failed("place");
  EXPECT_FALSE(alertShown(x, window)) << "no alert\n" << stalled->failed("alert");
  std::printf("stalled chapter: %zu bytes asked again from byte %zu; %.2f s from the range request to the sound\n",
              tone_.size() - kBeforeStall, kBeforeStall, toSound);
  endsInOrder(*stalled->app);
}

// The server refuses the range request asked after the stall: "Playback failed" once. OK, then Play: the
// player takes the chapter up at the place where the sound stopped, loading while a range request for
// the bytes it lacks is held, and plays on when the server lets them through.
TEST_F(WindowStreamTest, AfterARefusedChapterPlayTakesItUpWhereTheSoundStopped) {
  const auto stalled = startIntoTheStall();
  ASSERT_TRUE(stalled->book);
  Display* x = stalled->display.connection();
  const WindowId window = stalled->window;
  const std::int64_t book = *stalled->book;
  answerLaterRequests(book, testsupport::ExactAnswer{403, {}, "forbidden"});
  ASSERT_TRUE(eventually([&] { return alertShown(x, window); }, 40))
      << "Playback failed\n" << stalled->failed("alert");
  ASSERT_EQ(chapters_->requestCount(), 2u);
  const StoredPlace kept = storedPlace(home_, book);
  ASSERT_TRUE(kept.position) << placeText(kept);
  EXPECT_NEAR(*kept.position, 5.0, 0.2) << "the place where the sound stopped";

  answerLaterRequests(book, std::nullopt, /*held=*/true);
  // The alert's OK, under its two lines of message.
  constexpr int kOkX = 187, kOkY = 445;
  ASSERT_TRUE(clickUntilShown(x, window, kOkX, kOkY, [&] { return !alertShown(x, window); })) << stalled->failed("ok");
  ASSERT_TRUE(clickUntilShown(x, window, kPauseX, kPauseY, [&] { return chapters_->requestCount() >= 3; }))
      << "Play asks for the chapter again\n" << stalled->failed("play");
  EXPECT_EQ(chapters_->requests()[2].header("Range"), "bytes=" + std::to_string(kBeforeStall) + "-")
      << "only the bytes it does not hold";
  EXPECT_TRUE(middleMoves(x, window)) << "loading while the rest is held\n" << stalled->failed("held");
  EXPECT_FALSE(alertShown(x, window)) << stalled->failed("second-alert");
  chapters_->release(chapterPath(book, 0));
  ASSERT_TRUE(eventually([&] { return !middleMoves(x, window); }, 20))
      << "the loading display goes\n" << stalled->failed("going-on");
  StoredPlace place;
  ASSERT_TRUE(eventually([&] {
    place = storedPlace(home_, book);
    return place.position && *place.position > 6;
  }, 30)) << placeText(place) << "\n" << stalled->failed("place");
  EXPECT_FALSE(alertShown(x, window)) << stalled->failed("late-alert");
  endsInOrder(*stalled->app);
}

// A quit right after "Download" on a book's page: the chapters arrive slowly (a few kilobytes every tenth
// of a second), or the server holds them back. The application's part of the quit stays short.
TEST_F(WindowStreamTest, AQuitRightAfterABooksDownloadStartedEndsWithinASecondAndAHalf) {
  struct Row {
    const char* what;
    testsupport::Behaviour behaviour;
  };
  const Row rows[] = {{"chapters arriving at once", {}},
                      {"chapters arriving in small pieces", {.trickleBytes = 1024, .trickleIntervalSeconds = 0.001}},
                      {"chapters arriving slowly", {.trickleBytes = 4096, .trickleIntervalSeconds = 0.1}},
                      {"chapters held back", {.held = true}}};
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh installation each time: nothing of the last row's download is taken up.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    serveChaptersFrom(row.behaviour);
    WindowId window = 0;
    auto app = startInWindow(display, {}, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(closeLoginDialog(x, window)) << app->errorOutput();
    const Pixel blue{0, 122, 255};
    const auto confirmationShown = [&] { return alertShown(x, window); };
    ASSERT_TRUE(clickUntilShown(x, window, kFirstRowX, kFirstRowY, [&] {
      return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, blue);
    })) << "the first book's page\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(x, window, kDownloadX, kDownloadY, confirmationShown))
        << "Download Book?\n" << app->errorOutput();
    const std::size_t before = chapters_->requestCount();
    ASSERT_TRUE(clickUntilShown(x, window, kConfirmX, kConfirmY, [&] { return chapters_->requestCount() > before; }))
        << app->errorOutput();
    const auto quit = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const auto status = app->wait(kWaitSeconds);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    ASSERT_TRUE(status) << "still running\n" << app->errorOutput();
    EXPECT_EQ(*status, 0) << app->errorOutput();
    EXPECT_EQ(app->errorOutput().find("Work still running"), std::string::npos) << app->errorOutput();
    EXPECT_LT(took, 1.5) << app->errorOutput();
    std::printf("the quit right after a book's download started, %s: %.2f s\n", row.what, took);
  }
}

}  // namespace
