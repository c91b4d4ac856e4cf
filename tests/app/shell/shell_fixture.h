// The shell on a phone (375 × 812) or a tablet (1024 × 768): the player fixture's installation (its own
// container, manual clock, stand-in catalogue server serving WAV chapters, real store and player), the
// screens' resources as the main bundle, an image loader that records the covers asked for, and the
// tab bar controller from "MainStoryboard" in a window driven by a person.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/image_loader_interface.h"
#include "app/shell/main_storyboard.h"
#include "app/shell/mini_player_view.h"
#include "app/shell/tab_bar_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/person.h"
#include "platform/uikit/window.h"
#include "tests/app/playback/player_fixture.h"

using namespace app;

namespace shelltest {

// Records every cover request and shows a small image for each.
class RecordingImageLoader : public PLImageLoaderInterface {
 public:
  void loadImageOrDefault(const std::shared_ptr<PLImageViewing>& view, const std::optional<std::string>& imageUrl,
                          const std::optional<std::string>& defaultImage) override;
  std::optional<platform::Data> getImageData(const std::optional<std::string>&, int) override { return std::nullopt; }
  std::shared_ptr<platform::Object> imageWithData(const platform::Data&) override { return nullptr; }
  std::shared_ptr<platform::Object> imageNamed(const std::string&) override { return nullptr; }

  std::vector<std::string> requests;
  // Whether the view showed an image when its cover was asked for.
  std::vector<bool> hadImageAtRequest;
  // Leaves the view empty instead of filling it.
  bool clearOnRequest = false;
};

// A screen at the root of a tab that records the web links it is handed.
class LinkScreen : public platform::ViewController,
                   public app::PLAuthorLinkTarget,
                   public app::PLBookLinkTarget,
                   public app::PLCollectionLinkTarget {
 public:
  explicit LinkScreen(std::string name) : name_(std::move(name)) {}
  void viewDidLoad() override { setTitle(name_); }
  void showAuthor(const std::string& author) override { links.push_back("author:" + author); }
  void openBook(const platform::Value& id) override { links.push_back("book:" + std::to_string(id.integerValue())); }
  void openCollection(const std::string& key) override { links.push_back("collection:" + key); }
  std::vector<std::string> links;

 private:
  std::string name_;
};

class ShellTest : public playertest::PlayerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers "MainStoryboard" with link screens and a recording dialog, builds the window and shows it.
  void launch(bool tablet = false);
  app::PLTabBarController& tabs() const { return *tabs_; }
  platform::NavigationController& tab(std::size_t index) const;
  LinkScreen& root(std::size_t index) const;
  // Plays the book's first chapter until playback started.
  void playUntilStarted(const std::shared_ptr<PLBook>& book);
  void settle() { person_->settle(0.5); }

  std::shared_ptr<RecordingImageLoader> images_ = std::make_shared<RecordingImageLoader>();
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<app::PLTabBarController> tabs_;
  std::unique_ptr<platform::Person> person_;
  std::vector<std::shared_ptr<LinkScreen>> roots_;
  bool signedIn_ = false;
  int dialogsMade_ = 0;
  // How often the tabs said they listen; why the home cannot be written (nothing: it can).
  int screensListened_ = 0;
  std::optional<std::string> homeUnwritable_;
  // The account's notice of a sign-in lost at this launch, taken once.
  std::optional<std::string> identityNotice_;
  std::vector<std::shared_ptr<platform::ViewController>> players_;
};

}  // namespace shelltest
