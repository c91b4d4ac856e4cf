#include "app/main/app_delegate.h"

#include <cctype>
#include <climits>
#include <string_view>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/records/crash_log.h"
#include "app/screens/login_card.h"
#include "app/screens/review_view_controller.h"
#include "app/shell/main_storyboard.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/net/percent_encoding.h"
#include "platform/net/url.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/storyboard.h"
#include "signin/signin/sign_in.h"
#include "widgets/rating_prompt/rating_prompt.h"

namespace app {

namespace {

constexpr char kSignInFailed[] = "Zuderu Sign-in failed: %@";
constexpr char kSignInOperation[] = "-[PLAppDelegate signIn:didSignInForUser:withError:]";
constexpr char kForgetUserFailed[] = "Zuderu Sign-out after a refused session failed: %@";
constexpr char kForgetUserOperation[] = "-[PLAppDelegate forgetRefusedAccount]";
constexpr char kAuthorLink[] = "author";
constexpr char kBookLink[] = "book";
constexpr char kCollectionLink[] = "collection";

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The integer a text starts with, as the platform's text-to-integer reading does: blanks, a sign, then
// digits (saturating); 0 when there are none.
long long leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

PLAppDelegate::PLAppDelegate(std::shared_ptr<AppEnvironment> environment) : environment_(std::move(environment)) {}

PLAppDelegate::~PLAppDelegate() {
  if (sessionRefusedObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(sessionRefusedObserver_);
}

std::shared_ptr<PLAppDelegate> PLAppDelegate::shared() {
  return std::dynamic_pointer_cast<PLAppDelegate>(platform::Application::shared()->delegate());
}

void PLAppDelegate::buildWindow() {
  if (window_) return;
  auto storyboard = platform::Storyboard::storyboardWithName(kMainStoryboard);
  window_ = std::make_shared<platform::Window>(platform::Screen::main().bounds());
  if (storyboard) window_->setRootViewController(storyboard->instantiateInitialViewController());
}

std::shared_ptr<PLTabBarController> PLAppDelegate::tabBarController() const {
  return window_ ? std::dynamic_pointer_cast<PLTabBarController>(window_->rootViewController()) : nullptr;
}

bool PLAppDelegate::didFinishLaunchingWithOptions(platform::Application&, const platform::Dictionary&) {
  platform::requireMainThread("PLAppDelegate::didFinishLaunchingWithOptions");
  buildWindow();
  // The player's book end opens the review editor over the window. Installed before anything makes the
  // player (the car delegate does, at step 6), which takes the presenter installed when it is made.
  PLReviewEditorPresenter::setShared(std::make_shared<PLReviewEditorPresenterImpl>(window_));
  // 1. The service layer first: the data controller asks its installation service for the identifier.
  environment_->configureServices();
  // 2. The first tab: favourites when there are any, else the catalogue.
  BooksDataController& data = environment_->dataController();
  dataController_ = &data;
  if (auto tabs = tabBarController()) tabs->setSelectedIndex(data.getFavorites().empty() ? kCatalogueTab : kFavoritesTab);
  // 3. A fresh per-run bookkeeping of whole-book downloads. The download manager is made now too: its
  // session takes up the downloads an earlier run left unfinished, without waiting for a book screen.
  data.downloadCounters() = DownloadCounters();
  data.fileManager();
  // 4. The rating prompt, then this launch counted.
  widgets::RatingPrompt::setAppId(environment_->settings().storeAppID);
  widgets::RatingPrompt::setDaysUntilPrompt(kRatingDaysUntilPrompt);
  widgets::RatingPrompt::setUsesUntilPrompt(kRatingUsesUntilPrompt);
  widgets::RatingPrompt::setSignificantEventsUntilPrompt(kRatingSignificantEventsUntilPrompt);
  widgets::RatingPrompt::setTimeBeforeReminding(kRatingTimeBeforeReminding);
  widgets::RatingPrompt::appLaunched(true);
  // 5. The registered settings (a stored value wins).
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->registerDefaults({{kFamilyFriendlyKey, true}, {kAutoZuderuLoginKey, true}});
  // 6. The car head unit's tree.
  auto& content = platform::PlayableContentManager::sharedContentManager();
  content.setDataSource(environment_->carDataSource());
  content.setDelegate(environment_->carDelegate());
  content.reloadData();
  // 7. The player; the screens reach it and the data controller through the environment.
  installScreenServices(&data, environment_->player());
  // 8. The sign-in library.
  SignInClient& signIn = environment_->signIn();
  signIn.setClientID(environment_->settings().signInClientID);
  signIn.setDelegate(weak_from_this());
  // An account signed out because the server refused its session is signed out of the sign-in library
  // as well: else its next Sign in would take the same account back without asking which.
  if (sessionRefusedObserver_ == 0) {
    std::weak_ptr<PLAppDelegate> weak = weak_from_this();
    sessionRefusedObserver_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLSessionRefusedNotification, nullptr, platform::DispatchQueue::main(),
        [weak](const platform::Notification& notification) {
          auto self = weak.lock();
          if (self && notification.userInfo.get(kPLSessionRefusedSignedOutKey).boolValue()) self->forgetRefusedAccount();
        });
  }
  // 9. A silent sign-in, only for a listener who signed in before and has not signed out.
  if (defaults->boolForKey(kAutoZuderuLoginKey) && !data.signedInUser() && signIn.hasAuthInKeychain()) {
    signIn.signInSilently();
  }
  return true;
}

void PLAppDelegate::handleEventsForBackgroundURLSession(platform::Application&, const std::string&,
                                                        std::function<void()> completionHandler) {
  setSessionCompletionHandler(std::move(completionHandler));
}

PLAppDelegate::CompletionHandler PLAppDelegate::sessionCompletionHandler() const {
  platform::MutexLock lock(handlerMutex_);
  return sessionCompletionHandler_;
}

void PLAppDelegate::setSessionCompletionHandler(CompletionHandler handler) {
  platform::MutexLock lock(handlerMutex_);
  sessionCompletionHandler_ = std::move(handler);
}

bool PLAppDelegate::linkNamesAPlace(const std::string& link) {
  const auto url = platform::URL::URLWithString(link);
  if (!url) return false;
  const std::vector<std::string> parts = splitPath(platform::URLComponents(*url).percentEncodedPath());
  if (parts.size() < 3 || parts[2].empty()) return false;
  if (parts[1] == kBookLink) return leadingInteger(parts[2]) >= 1;
  return parts[1] == kAuthorLink || parts[1] == kCollectionLink;
}

bool PLAppDelegate::continueUserActivity(platform::Application&, const platform::UserActivity& activity) {
  if (activity.activityType != platform::kUserActivityTypeBrowsingWeb) return false;
  const auto url = platform::URL::URLWithString(activity.webpageURL);
  if (!url) return true;
  // Split before decoding: an encoded "/" inside a name stays part of it.
  const platform::URLComponents components(*url);
  const std::vector<std::string> parts = splitPath(components.percentEncodedPath());
  if (parts.size() < 3) return true;
  auto tabs = tabBarController();
  if (!tabs) return true;
  const std::string& kind = parts[1];
  const std::string& value = parts[2];
  if (kind == kAuthorLink) {
    std::string name = platform::percentDecode(value).value_or(value);
    for (char& c : name) {
      if (c == '+') c = ' ';
    }
    tabs->showBooksForAuthor(name);
  }
  if (kind == kBookLink) {
    const long long bookId = leadingInteger(value);
    if (bookId >= 1) tabs->showDetailsForBookId(platform::Value(static_cast<std::int64_t>(bookId)));
  }
  if (kind == kCollectionLink) tabs->openCollection(value);
  return true;
}

bool PLAppDelegate::openURL(platform::Application&, const std::string& url, const platform::Dictionary& options) {
  std::string source;
  if (const auto* found = options.find(platform::kApplicationOpenURLOptionsSourceApplicationKey)) {
    source = found->stringValue();
  }
  platform::Value annotation;
  if (const auto* found = options.find(platform::kApplicationOpenURLOptionsAnnotationKey)) annotation = *found;
  return environment_->signIn().handleURL(url, source, annotation);
}

void PLAppDelegate::didSignInForUser(const std::optional<ZuderuUser>& user, const std::optional<platform::Error>& error) {
  if (error) {
    logLine(kSignInOperation, __LINE__, kSignInFailed, *error);
    // The browser's page says that it failed too; the card says so and offers the sign-in again. The
    // listener's own cancellation needs no word.
    const bool cancelled = error->domain == signin::kSGNSignInErrorDomain && error->code == signin::kSGNSignInErrorCodeCanceled;
    if (!cancelled) LoginCard::tellSignInFailure(*error);
    return;
  }
  if (!user) {
    environment_->signIn().settleBrowserPage(false);
    return;
  }
  // The browser's page waits for the catalogue's word, as the card does.
  std::weak_ptr<AppEnvironment> environment = environment_;
  environment_->dataController().sendZuderuToken(user->idToken, user->email, [environment](bool signedIn) {
    if (auto reach = environment.lock()) reach->signIn().settleBrowserPage(signedIn);
  });
}

void PLAppDelegate::didDisconnectWithUser(const std::optional<ZuderuUser>&, const std::optional<platform::Error>&) {
  // One that could not be stored is told by the data controller's notice.
  static_cast<void>(environment_->dataController().signOut());
}

void PLAppDelegate::forgetRefusedAccount() {
  if (auto failure = environment_->signIn().forgetUser()) logLine(kForgetUserOperation, __LINE__, kForgetUserFailed, *failure);
}

bool PLAppDelegate::isFirstRun() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (!defaults->objectForKey(kFirstRunKey).isNil()) return false;
  defaults->setObject(platform::Value(platform::Date{platform::Clock::current()->now()}), kFirstRunKey);
  return true;
}

std::string PLAppDelegate::getAppLanguage() const {
  const platform::Value languages = platform::UserDefaults::standardUserDefaults()->objectForKey(kAppleLanguagesKey);
  const platform::Value& first = languages[0];
  return first.isString() ? first.stringValue() : std::string();
}

DownloadCounters& PLAppDelegate::downloading() { return environment_->dataController().downloadCounters(); }

}  // namespace app
