// A fresh installation for each test of the whole application in one process: its own container and
// user defaults, a manual clock, the stand-in catalogue server on loopback serving the sample catalogue
// with a tone for every chapter, a capturing crash log, and a launch environment made of real parts (the
// data controller over the container's store and that server, the car tree's data source and delegate
// over it, a player over it) with the sign-in library recorded. `launch` runs the application delegate and shows
// its window to a person.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/app_delegate.h"
#include "app/main/app_environment.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_content_delegate.h"
#include "platform/dispatch/clock.h"
#include "platform/uikit/person.h"
#include "tests/app/data/controller/catalogue_fixture.h"

using namespace app;

namespace maintest {

class RecordingSignIn : public app::SignInClient {
 public:
  void setClientID(const std::string& id) override { clientID = id; }
  void setDelegate(std::weak_ptr<app::SignInClientDelegate> d) override { delegate = std::move(d); }
  bool hasAuthInKeychain() const override { return authInKeychain; }
  void signInSilently() override { ++silentSignIns; }
  std::optional<platform::Error> forgetUser() override {
    ++forgotten;
    return std::nullopt;
  }
  bool handleURL(const std::string& url, const std::string& source, const platform::Value& annotation) override {
    handled.push_back(url + " | " + source + " | " + annotation.stringValue());
    return answer;
  }

  std::string clientID;
  std::weak_ptr<app::SignInClientDelegate> delegate;
  bool authInKeychain = false;
  int silentSignIns = 0;
  int forgotten = 0;  // times the library's user was forgotten
  bool answer = false;
  std::vector<std::string> handled;
};

class TestEnvironment : public app::AppEnvironment {
 public:
  explicit TestEnvironment(BooksDataController::Services services) : services_(std::move(services)) {}

  void configureServices() override { calls.push_back("configure"); }
  BooksDataController& dataController() override;
  // Made with the controller and installed as the process's (the records reach it).
  std::shared_ptr<platform::PlayableContentDataSource> carDataSource() override;
  std::shared_ptr<platform::PlayableContentDelegate> carDelegate() override;
  std::shared_ptr<PLPlayer> player() override;
  app::SignInClient& signIn() override { return *signInClient; }
  const app::LaunchSettings& settings() const override { return settings_; }

  // Ends the player and the data controller (a relaunch makes new ones).
  void shutDown();

  std::vector<std::string> calls;
  std::shared_ptr<RecordingSignIn> signInClient = std::make_shared<RecordingSignIn>();
  std::shared_ptr<PLContentDataSource> car;
  std::shared_ptr<PLContentDelegate> carPicks;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<PLPlayer> playerObject;

 private:
  BooksDataController::Services services_;
  app::LaunchSettings settings_;
};

class AppTest : public apptest::CatalogueTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the interface, launches the application and shows its window to a person.
  void launch();
  // Records the login dialog as offered now (the tab bar's setting), so launches within the day offer
  // none: for tests about something else than that offer.
  void recordLoginOfferNow();
  // Waits for the login dialog offered at launch and closes it as a person does ("Close"); false when
  // none came or it stayed.
  [[nodiscard]] bool closeLoginDialog();
  // Ends this run (the window, the player, the data controller); the container stays.
  void endRun();
  // Waits (moving the clock) until the condition holds.
  bool waitUntil(const std::function<bool()>& condition, double seconds = 20);
  std::shared_ptr<app::PLTabBarController> tabs() const { return delegate->tabBarController(); }
  // The first page of titles from the server, fetched off the main thread as the screens do.
  std::shared_ptr<PLBook> firstTitle();

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<TestEnvironment> environment;
  std::shared_ptr<app::PLAppDelegate> delegate;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::Person> person;
};

}  // namespace maintest
