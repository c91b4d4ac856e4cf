// The settings screen and the language filter. Settings: the family-friendly switch (stored under
// "famfriendly" at once, announced with "PLBookLanguagesDidChangedNotification" carrying the new state
// as a platform::Value boolean), rows that open the maker's pages, the audio-book project's page and a
// support mail link through the application's URL opener, and the display-name editor; it is the
// sign-in library's UI delegate so that a sign-in started from it is presented over it. Language
// filter: the 28 catalogue languages, all chosen (checkmarks in the "linkDisabled" tint) or a chosen
// subset (checkmarks in the "link" tint); on every disappearance the choice is stored under
// "languages" and announced with the same notification carrying the chosen system names (a
// std::set<std::string>).
// The support address and the project's page are settings of the application ("SupportAddress" and
// "ProjectPage" in "CatalogueConfig.plist", tests set them); the maker's pages live on the web host
// of WebLinks. Screens are made by the storyboard scenes of `addSettingsScenes`; main thread only.
// Opening a link reports nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/uikit/controls.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/table_view.h"
#include "signin/signin/sign_in.h"

namespace app {

inline constexpr char kSettingsScene[] = "PLSettingsViewController";
inline constexpr char kLanguageScene[] = "LanguageViewController";
inline constexpr char kLanguageCellIdentifier[] = "LanguageCell";
inline constexpr char kFamilyFriendlyKey[] = "famfriendly";
inline constexpr char kLanguagesDefaultsKey[] = "languages";
inline constexpr char kBookLanguagesDidChangedNotification[] = "PLBookLanguagesDidChangedNotification";
inline constexpr char kLinkColor[] = "link";
inline constexpr char kLinkDisabledColor[] = "linkDisabled";
inline constexpr char kSupportAddressKey[] = "SupportAddress";
inline constexpr char kProjectPageKey[] = "ProjectPage";
inline constexpr char kDefaultSupportAddress[] = "support@pelloran.example";
inline constexpr char kDefaultProjectPage[] = "https://audiobook-project.example/";

// Row tags of the settings screen.
enum SettingsRowTag : std::int64_t {
  kSupportMailTag = 10,
  kAppPageTag = 11,
  kProjectPageTag = 12,
  kTermsTag = 13,
  kPrivacyTag = 14,
  kDisplayNameTag = 22,
};

// The settings the screen's links come from.
struct SettingsLinks {
  std::string supportAddress;
  std::string projectPage;
  // The one set, else the main bundle's "CatalogueConfig.plist", else the defaults.
  static SettingsLinks current();
  static void set(std::optional<SettingsLinks> links);
};

// Adds the settings and language-filter scenes to a storyboard (start-up, main thread).
void addSettingsScenes(platform::Storyboard& storyboard);

class PLSettingsViewController : public platform::TableViewController, public signin::SGNSignInUIDelegate {
 public:
  PLSettingsViewController();

  std::weak_ptr<platform::Switch> familySwitch;
  // The sign-in card among the rows (the interface file places it in the last section).
  std::weak_ptr<platform::View> loginCard;

  void loadView() override;
  void viewDidLoad() override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void setFamilyFriendly(platform::Switch& toggle);
  void showEmail();
  void updateUser();
  // The address `showEmail` opens.
  static std::string supportMailLink();

  std::shared_ptr<platform::ViewController> delegateViewController() override { return shared_from_this(); }
};

class PLLanguageViewController : public platform::TableViewController {
 public:
  static const std::vector<std::string>& systemLanguages();

  PLLanguageViewController();

  const std::vector<std::string>& localizedLanguages() const { return localizedLanguages_; }
  const std::map<std::string, std::string>& localizedToSystem() const { return localizedToSystem_; }
  const std::set<std::string>& selectedLanguages() const { return selectedLanguages_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  void selectAll();

  std::int64_t numberOfSectionsInTableView(platform::TableView&) override { return 1; }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;

 private:
  void setTint(const char* colour);

  std::vector<std::string> localizedLanguages_;
  std::map<std::string, std::string> localizedToSystem_;
  std::set<std::string> selectedLanguages_;
};

}  // namespace app
