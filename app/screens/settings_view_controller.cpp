/*
 * Builds two table screens, a settings page and a language filter, and keeps the listener's
 * choices in the user defaults. Rows, switch and language list are made while the screens load. A
 * tap on a settings row is resolved through the cell's tag, and links are put together at that
 * moment, so a changed setting shows on the next tap. The family switch is stored at once, while
 * the language choice stays in memory until its screen disappears. Both post the same notification
 * with different payload types, so an observer has to check which one it received.
 */
#include "app/screens/settings_view_controller.h"

#include <algorithm>
#include <cctype>

#include "app/screens/login_card.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/share_links.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"
#include "platform/net/percent_encoding.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"

namespace app {

namespace {

constexpr char kConfigResource[] = "CatalogueConfig";
constexpr char kMailSubjectFormat[] = "Pelloran Version %@ (iOS %@)";
constexpr char kShortVersionKey[] = "CFBundleShortVersionString";
constexpr char kMailScheme[] = "mailto:";
constexpr char kMailSubjectItem[] = "?subject=";
constexpr char kAppPagePath[] = "/pelloran";
constexpr char kTermsPath[] = "/pelloran/terms-of-service";
constexpr char kPrivacyPath[] = "/pelloran/privacy-policy";
constexpr char kPlainScheme[] = "http://";
constexpr char kSettingsTitle[] = "Settings";
constexpr char kFamilyFriendlyTitle[] = "Family friendly";
constexpr char kSupportTitle[] = "Contact support";
constexpr char kAppPageTitle[] = "About Pelloran";
constexpr char kProjectTitle[] = "The audio-book project";
constexpr char kTermsTitle[] = "Terms of service";
constexpr char kPrivacyTitle[] = "Privacy policy";
constexpr char kDisplayNameTitle[] = "Display Name";
constexpr char kAllLanguagesTitle[] = "All";
constexpr char kLanguagesTitle[] = "Languages";
constexpr char kLoginCardCellIdentifier[] = "LoginCardCell";
// Applied above and below the card, so the card's row is the card height plus 24.
constexpr double kLoginCardMargin = 12;
// The phone width the card row is laid out at first; the card keeps to the middle of wider rows.
constexpr double kLoginCardRowWidth = 375;

// Holds the links given to `SettingsLinks::set`. While it has a value, `current` returns that
// value and does not read the plist.
std::optional<SettingsLinks>& linksSlot() {
  static std::optional<SettingsLinks> links;
  return links;
}

// Host and path are joined as they are, so `path` must bring its own leading slash.
std::string makerPage(const char* path) { return kPlainScheme + WebLinks::webHost() + path; }

void openLink(const std::string& link) { platform::Application::shared()->openURL(link, {}, {}); }

// `title` is the lookup key for the translation, not the text shown. Tag 0 marks a row that leads
// nowhere, so it gets no disclosure arrow; other tags must have a case in
// `didSelectRowAtIndexPath` to do anything.
std::shared_ptr<platform::TableViewCell> row(const std::string& title, std::int64_t tag) {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, "");
  cell->textLabel()->setText(localized(title));
  cell->setTag(tag);
  if (tag != 0) cell->accessoryType = platform::TableViewCellAccessoryType::DisclosureIndicator;
  return cell;
}

// Lowers byte by byte, for sorting only. The lambda takes `unsigned char` because `std::tolower`
// is undefined for negative values, which a plain `char` can yield for the bytes of non-ASCII
// text.
std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// An override is returned whole, without filling its empty fields from elsewhere. Otherwise the
// two keys fall back separately: a plist with only the project page changes that page and keeps
// the default support address. A missing file, a wrong type or an empty string also leaves the
// default. The plist is read again on each such call.
SettingsLinks SettingsLinks::current() {
  if (linksSlot()) return *linksSlot();
  SettingsLinks links{kDefaultSupportAddress, kDefaultProjectPage};
  if (auto bundle = platform::Bundle::mainBundle()) {
    const std::string path = bundle->pathForResource(kConfigResource, "plist");
    if (!path.empty()) {
      if (auto bytes = platform::files::read(path)) {
        const platform::Value config = platform::parsePropertyList(*bytes);
        if (const auto& v = config[kSupportAddressKey]; v.isString() && !v.stringValue().empty()) {
          links.supportAddress = v.stringValue();
        }
        if (const auto& v = config[kProjectPageKey]; v.isString() && !v.stringValue().empty()) {
          links.projectPage = v.stringValue();
        }
      }
    }
  }
  return links;
}

// Passing `std::nullopt` drops the override, and `current` goes back to the plist and the
// defaults.
void SettingsLinks::set(std::optional<SettingsLinks> links) { linksSlot() = std::move(links); }

void addSettingsScenes(platform::Storyboard& storyboard) {
  // The settings screen holds the sign-in card, made from its interface file.
  registerLoginNibs();
  // The factories return shared pointers because the screens call `weak_from_this` and
  // `shared_from_this` while loading, which need an owning `shared_ptr`.
  storyboard.addScene(kSettingsScene, [](platform::Storyboard&) { return std::make_shared<PLSettingsViewController>(); });
  storyboard.addScene(kLanguageScene, [](platform::Storyboard&) { return std::make_shared<PLLanguageViewController>(); });
}

// ---- Settings

PLSettingsViewController::PLSettingsViewController() : platform::TableViewController(platform::TableViewStyle::Grouped) {}

// Creates the cells by hand and gives them to the table at the end. The cells own the switch and
// the card; `familySwitch` and `loginCard` are weak and work only as long as those cells live.
void PLSettingsViewController::loadView() {
  platform::TableViewController::loadView();
  setTitle(localized(kSettingsTitle));
  // The interface file's static rows: the switch, the pages and the mail, the display name.
  auto family = row(kFamilyFriendlyTitle, 0);
  family->selectionStyle = platform::TableViewCellSelectionStyle::None;
  auto toggle = platform::View::make<platform::Switch>(platform::Rect(0, 0, 51, 31));
  toggle->setAccessibilityIdentifier("familySwitch");
  // The switch belongs to this screen's own rows, so a strong pointer in its handler would form a
  // cycle and keep the screen alive. With the weak one, a late event finds nothing and is dropped.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  toggle->addTarget(this, [weak](platform::Control& sender, const platform::Event*) {
    if (auto s = std::static_pointer_cast<PLSettingsViewController>(weak.lock())) {
      s->setFamilyFriendly(static_cast<platform::Switch&>(sender));
    }
  }, platform::ValueChanged);
  family->setAccessoryView(toggle);
  familySwitch = toggle;
  // The sign-in card: signed out, the sign-in buttons; signed in, the account and the sign-out button.
  auto account = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kLoginCardCellIdentifier);
  account->selectionStyle = platform::TableViewCellSelectionStyle::None;
  account->setFrame(platform::Rect(0, 0, kLoginCardRowWidth, kLoginCardHeight + 2 * kLoginCardMargin));
  account->contentView()->setFrame(account->bounds());
  // Centred by hand for the first layout width; the flexible left and right margins then share out
  // any extra width, so the card stays in the middle.
  auto card = LoginCard::create(platform::Rect((kLoginCardRowWidth - kLoginCardWidth) / 2, kLoginCardMargin,
                                               kLoginCardWidth, kLoginCardHeight));
  card->setAutoresizingMask(platform::FlexibleLeftMargin | platform::FlexibleRightMargin);
  account->contentView()->addSubview(card);
  loginCard = card;
  // The order of sections matters: `heightForRowAtIndexPath` finds the card by its place in the
  // last section, so a new section has to go before it.
  setStaticCells({
      {family},
      {row(kSupportTitle, kSupportMailTag), row(kAppPageTitle, kAppPageTag), row(kProjectTitle, kProjectPageTag),
       row(kTermsTitle, kTermsTag), row(kPrivacyTitle, kPrivacyTag)},
      {row(kDisplayNameTitle, kDisplayNameTag)},
      {account},
  });
}

// Runs after `loadView`, which sets `familySwitch`. The stored value is put into the switch here,
// before the listener can change it.
void PLSettingsViewController::viewDidLoad() {
  platform::requireMainThread("PLSettingsViewController::viewDidLoad");
  platform::TableViewController::viewDidLoad();
  if (auto toggle = familySwitch.lock()) {
    toggle->setOn(platform::UserDefaults::standardUserDefaults()->boolForKey(kFamilyFriendlyKey));
  }
  signin::SGNSignIn::sharedInstance()->setUIDelegate(
      std::dynamic_pointer_cast<signin::SGNSignInUIDelegate>(shared_from_this()));
}

// The row is deselected first, so the highlight does not stay behind when a link or the editor
// opens. The cell's tag picks the action, not its position, so rows can be moved without touching
// this switch.
void PLSettingsViewController::didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) {
  table.deselectRowAtIndexPath(indexPath, true);
  auto cell = table.cellForRowAtIndexPath(indexPath);
  if (!cell) return;
  switch (cell->tag()) {
    case kSupportMailTag: showEmail(); break;
    case kAppPageTag: openLink(makerPage(kAppPagePath)); break;
    case kProjectPageTag: openLink(SettingsLinks::current().projectPage); break;
    case kTermsTag: openLink(makerPage(kTermsPath)); break;
    case kPrivacyTag: openLink(makerPage(kPrivacyPath)); break;
    case kDisplayNameTag: updateUser(); break;
    default: break;
  }
}

std::optional<double> PLSettingsViewController::heightForRowAtIndexPath(platform::TableView& table,
                                                                        platform::IndexPath indexPath) {
  const auto& sections = staticCells();
  // With the four sections of `loadView` this matches section 3. The size is cast to signed before
  // subtracting, so an empty table gives -1, which matches no section, instead of wrapping to a
  // huge number.
  if (indexPath.section == static_cast<std::int64_t>(sections.size()) - 1) return kLoginCardHeight + 2 * kLoginCardMargin;
  return platform::TableViewController::heightForRowAtIndexPath(table, indexPath);
}

// Stores before posting, so an observer that reads the default again on the notification sees the
// new state.
void PLSettingsViewController::setFamilyFriendly(platform::Switch& toggle) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setBool(toggle.isOn(), kFamilyFriendlyKey);
  defaults->synchronize();
  platform::NotificationCenter::defaultCenter().post(kBookLanguagesDidChangedNotification,
                                                     std::make_shared<platform::Value>(toggle.isOn()));
}

// The whole link is encoded once, after it is joined. The query set leaves ":", "@", "?" and "="
// alone, so the mail link keeps its structure, while the spaces of the subject become "%20":
// "Version 2.1" turns into "Version%202.1".
std::string PLSettingsViewController::supportMailLink() {
  const platform::Value version =
      platform::Bundle::mainBundle() ? platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kShortVersionKey)
                                     : platform::Value();
  const std::string subject = platform::format(kMailSubjectFormat, version, platform::DeviceInfo::current().systemVersion);
  const std::string link = kMailScheme + SettingsLinks::current().supportAddress + kMailSubjectItem + subject;
  return platform::percentEncode(link, platform::URLCharacterSet::URLQueryAllowed());
}

void PLSettingsViewController::showEmail() { openLink(supportMailLink()); }

void PLSettingsViewController::updateUser() {
  auto editor = std::make_shared<PLUserPropertyEditor>();
  presentViewController(PLUserPropertyEditor::presentable(editor), true);
}

// ---- Language filter

const std::vector<std::string>& PLLanguageViewController::systemLanguages() {
  // These are the system names: they serve as translation keys and are what gets stored and
  // announced. Changing a spelling would orphan choices already saved under the old one.
  static const std::vector<std::string> names = {
      "Ancient Greek", "Arabic",       "Chinese", "Church Slavonic", "Danish",     "Dutch",   "English",
      "Finnish",       "French",       "German",  "Greek",           "Hebrew",     "Italian", "Japanese",
      "Latin",         "Malay",        "Multilingual", "Polish",     "Portuguese", "Russian", "Sinhala",
      "Spanish",       "Swedish",      "Tagalog", "Tamil",           "Telugu",     "Thai",    "Urdu",
  };
  return names;
}

PLLanguageViewController::PLLanguageViewController() : platform::TableViewController(platform::TableViewStyle::Plain) {}

void PLLanguageViewController::loadView() {
  platform::TableViewController::loadView();
  setTitle(localized(kLanguagesTitle));
  tableView()->registerCellFactory(kLanguageCellIdentifier, [] {
    return std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kLanguageCellIdentifier);
  });
  // The button's handler holds the screen weakly, as the screen owns its navigation item and a
  // strong capture would close a cycle.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  navigationItem().setRightBarButtonItem(platform::BarButtonItem::withTitle(
      localized(kAllLanguagesTitle), platform::BarButtonItemStyle::Plain, [weak](platform::BarButtonItem&) {
        if (auto s = std::static_pointer_cast<PLLanguageViewController>(weak.lock())) s->selectAll();
      }));
}

// Rebuilds the shown names, the way back from shown to system name, and the selection. The shown
// name is the map's key, so translations have to differ from each other for each row to find its
// own language.
void PLLanguageViewController::viewDidLoad() {
  platform::TableViewController::viewDidLoad();
  localizedLanguages_.clear();
  localizedToSystem_.clear();
  for (const auto& name : systemLanguages()) {
    const std::string shown = localized(name);
    localizedLanguages_.push_back(shown);
    localizedToSystem_[shown] = name;
  }
  // Sorted by the translated text without regard to ASCII case, so row order follows the
  // listener's language, not the table above. The row index refers to this sorted list from here
  // on.
  std::stable_sort(localizedLanguages_.begin(), localizedLanguages_.end(),
                   [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
  // An empty selection stands for all languages, not for none. Nothing stored and an empty stored
  // list therefore both show every row checked, in the disabled tint.
  selectedLanguages_.clear();
  if (auto stored = platform::UserDefaults::standardUserDefaults()->stringArrayForKey(kLanguagesDefaultsKey)) {
    selectedLanguages_.insert(stored->begin(), stored->end());
  }
  if (selectedLanguages_.empty()) setTint(kLinkDisabledColor);
}

void PLLanguageViewController::setTint(const char* colour) { tableView()->setTintColor(platform::Assets::colorNamed(colour)); }

std::int64_t PLLanguageViewController::numberOfRowsInSection(platform::TableView&, std::int64_t) {
  return static_cast<std::int64_t>(localizedLanguages_.size());
}

std::shared_ptr<platform::TableViewCell> PLLanguageViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                         platform::IndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kLanguageCellIdentifier);
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kLanguageCellIdentifier);
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= localizedLanguages_.size()) return cell;
  const std::string& shown = localizedLanguages_[static_cast<std::size_t>(indexPath.row)];
  cell->textLabel()->setText(shown);
  // `shown` comes from the list filled together with the map, so the lookup finds an entry and
  // adds none.
  const bool checked = selectedLanguages_.empty() || selectedLanguages_.count(localizedToSystem_[shown]) != 0;
  // Set in both cases, because a reused cell may still carry the checkmark of another row.
  cell->accessoryType =
      checked ? platform::TableViewCellAccessoryType::Checkmark : platform::TableViewCellAccessoryType::None;
  return cell;
}

// Reloads the table only when the choice passes between "all" and a subset, since then every row's
// mark may change. From "all", tapping French leaves {French}: size 1, so the other rows lose
// their marks. Adding German touches only its own cell, and so does removing it. Removing French
// last empties the set, and all rows are checked again.
void PLLanguageViewController::didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) {
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= localizedLanguages_.size()) return;
  const std::string system = localizedToSystem_[localizedLanguages_[static_cast<std::size_t>(indexPath.row)]];
  auto cell = table.cellForRowAtIndexPath(indexPath);
  if (selectedLanguages_.count(system)) {
    selectedLanguages_.erase(system);
    if (!selectedLanguages_.empty()) {
      if (cell) cell->accessoryType = platform::TableViewCellAccessoryType::None;
    } else {
      setTint(kLinkDisabledColor);
      table.reloadData();
    }
  } else {
    selectedLanguages_.insert(system);
    if (selectedLanguages_.size() == 1) {
      setTint(kLinkColor);
      table.reloadData();
    } else if (cell) {
      cell->accessoryType = platform::TableViewCellAccessoryType::Checkmark;
    }
  }
}

// Clearing the set is what selects everything; inserting all names would instead count as a subset
// and keep the other tint.
void PLLanguageViewController::selectAll() {
  selectedLanguages_.clear();
  setTint(kLinkDisabledColor);
  tableView()->reloadData();
}

// The only place where the choice is saved. It runs on each disappearance, changed or not, and
// stores before posting so observers can read the new list. "All" is written as an empty array,
// and the payload is a copy that later taps do not alter.
void PLLanguageViewController::viewDidDisappear(bool animated) {
  platform::TableViewController::viewDidDisappear(animated);
  platform::Array stored;
  for (const auto& name : selectedLanguages_) stored.push_back(platform::Value(name));
  platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(stored), kLanguagesDefaultsKey);
  platform::NotificationCenter::defaultCenter().post(kBookLanguagesDidChangedNotification,
                                                     std::make_shared<std::set<std::string>>(selectedLanguages_));
}

}  // namespace app
