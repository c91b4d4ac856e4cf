/*
 * Builds the sign-in card and its dialog in code, passes taps and sign-in notifications on to the
 * data controller and the sign-in library, and shows the outcome. Handlers change the data
 * controller or the one shared failure message and then queue `updateLoginCard`, which reads both
 * afresh and decides what is visible. Notifications may arrive off the main thread, so their
 * handlers touch no view and rely on the main queue's order: message first, refresh after.
 * `registerLoginNibs` has to run before a card or dialog loads its views. Handlers hold weak
 * pointers, so both objects must be owned by a shared pointer before they are set up.
 */
#include "app/screens/login_card.h"

#include "app/data/features/account.h"
#include "app/screens/screen_resources.h"
#include "net/fetcher/session_fetcher.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/storyboard.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr char kHeadingLoggedIn[] = "Sign in heading, logged in";
constexpr char kHeadingLoggedOut[] = "Sign in heading, not logged in";
constexpr char kLoginErrorTitle[] = "Login Error";
constexpr char kLoginErrorMessage[] = "Unable to log in.";
constexpr char kOKTitle[] = "OK";
constexpr char kUnexpectedLoginType[] = "Unexpected login type: %@";
constexpr char kInternalInconsistency[] = "NSInternalInconsistencyException";
constexpr char kSignOutTitle[] = "Sign Out";
constexpr char kSignOutErrorTitle[] = "Sign Out Error";
constexpr char kSignOutErrorMessage[] = "Unable to sign out. Please try again.";
constexpr char kCloseTitle[] = "Close";
constexpr char kSignInFailedFormat[] = "Zuderu Sign-in failed: %@. Please try again.";
// The reasons are fragments, lower case and without a full stop, because they are put in the
// middle of a "Sign-in failed: %@. Please try again." sentence. This one has a placeholder of its
// own, filled before the whole goes into that sentence.
constexpr char kServiceAnsweredFormat[] = "the account service answered %@";
constexpr char kServiceUnreachable[] = "the account service could not be reached";
// Placeholders are filled from left to right, the count first and then the account, so a
// translation has to keep that order. The singular form below has only the account's placeholder.
constexpr char kChangesWaitFormat[] = "%@ changes not sent yet wait for %@: they go when it signs in here again.";
constexpr char kOneChangeWaitsFormat[] = "1 change not sent yet waits for %@: it goes when it signs in here again.";
constexpr char kAppleSignInFailedFormat[] = "Apple Sign-in failed: %@. Please try again.";
constexpr char kCatalogueRefused[] = "the catalogue did not take the sign-in";
constexpr char kNotStoredOnDevice[] = "it could not be saved on this device, which stays as it was";
constexpr double kMessageFontSize = 12;
constexpr double kDialogCornerRadius = 5.0;
constexpr double kCardWidth = kLoginCardWidth;
constexpr double kCardHeight = kLoginCardHeight;

// Holds a plain pointer without owning it: a controller set here must outlive its use by the
// cards, or be replaced with null first.
BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// The last failed Zuderu sign-in's message, shared by every card (they show one sign-in's state), so a
// card made after the failure tells it too. Main thread only.
std::optional<std::string>& failureMessage() {
  // Empty means there is no failure to tell; `updateLoginCard` hides the message label then,
  // unless changes are waiting.
  static std::optional<std::string> message;
  return message;
}

// A new sign-in on its way ("SGNSignInWillDispatch" without an error): the last one's message no longer
// holds. The sign-in object may post from its own queue; the message is kept on the main thread.
void forgetFailureOnDispatch(const platform::Notification& note) {
  if (note.userInfo.contains("error")) return;
  // Either way the message is gone before the refresh that a card queues after this call: on the
  // main thread it is cleared at once, elsewhere the reset enters the main queue ahead of the
  // refresh.
  if (platform::isMainThread()) {
    failureMessage().reset();
  } else {
    platform::DispatchQueue::main()->async([] { failureMessage().reset(); });
  }
}

// Looked up again at each use rather than kept by the card, so a controller set later also serves
// cards that already exist.
BooksDataController& dataController() {
  BooksDataController* controller = controllerSlot();
  return controller ? *controller : BooksDataController::sharedInstance();
}

// Makes the card's view tree and connects its outlets. All the subviews are created and added
// whoever the owner is; the outlets and the sign-out action need a `LoginCard`. The rows are laid
// out by hand: heading 0 to 28, account 36 to 64, first button 72 to 116, second button 124 to
// 168, within a height of 176.
std::vector<std::shared_ptr<platform::View>> buildCard(platform::Responder* owner) {
  auto root = platform::View::make(platform::Rect(0, 0, kCardWidth, kCardHeight));
  auto heading = platform::View::make<platform::Label>(platform::Rect(0, 0, kCardWidth, 28));
  heading->setTextAlignment(platform::TextAlignment::Center);
  heading->setNumberOfLines(2);
  auto name = platform::View::make<platform::Label>(platform::Rect(0, 36, kCardWidth, 28));
  name->setTextAlignment(platform::TextAlignment::Center);
  name->setAccessibilityIdentifier("accountLabel");
  // The sign-in library's own button starts the Zuderu sign-in when tapped.
  auto zuderu = platform::View::make<signin::SGNSignInButton>(platform::Rect(0, 72, kCardWidth, 44));
  zuderu->setAccessibilityIdentifier("zuderuSignIn");
  auto apple = platform::View::make<platform::AuthorizationAppleIDButton>(platform::Rect(0, 124, kCardWidth, 44));
  // Takes the same place as the Zuderu button; `updateLoginCard` hides one of the two according to
  // whether an account is signed in.
  auto signOut = platform::View::make<platform::Button>(platform::ButtonType::System, platform::Rect(0, 72, kCardWidth, 44));
  signOut->setTitle(localized(kSignOutTitle));
  // Signed out, the account label's place under the heading holds a failed sign-in's message.
  auto message = platform::View::make<platform::Label>(platform::Rect(4, 29, kCardWidth - 8, 42));
  message->setTextAlignment(platform::TextAlignment::Center);
  message->setNumberOfLines(3);
  message->setFont(platform::Font::systemFont(kMessageFontSize));
  message->setTextColor(platform::Color::systemRed());
  message->setAccessibilityIdentifier("signInMessage");
  message->setHidden(true);
  for (const auto& v : std::vector<std::shared_ptr<platform::View>>{heading, name, message, zuderu, apple, signOut}) {
    root->addSubview(v);
  }
  if (auto* card = dynamic_cast<LoginCard*>(owner)) {
    // The card owns only the root. The other outlets are weak and stay valid because the root
    // holds those views as subviews, so a view taken out of the tree also empties its outlet.
    card->contentView = root;
    card->headingLabel = heading;
    card->userNameLabel = name;
    card->zuderuSignInButton = zuderu;
    card->appleSignInButton = apple;
    card->signOutButton = signOut;
    card->messageLabel = message;
    // The button belongs to the card through `contentView`; a strong pointer in its handler would
    // close a cycle and keep the card alive for good.
    std::weak_ptr<platform::View> weak = card->weak_from_this();
    signOut->addTarget(card, [weak](platform::Control&, const platform::Event*) {
      if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->logOut();
    }, platform::TouchUpInside);
  }
  return {root};
}

// Makes a veiled full-size root with a panel on it. The panel is 343 wide at 16, which leaves 16
// on the right of 375 too, and its four flexible margins share out the difference when the real
// screen has another size.
std::vector<std::shared_ptr<platform::View>> buildDialog(platform::Responder* owner) {
  auto root = platform::View::make(platform::Rect(0, 0, 375, 812));
  root->setBackgroundColor(platform::Color::black().withAlpha(0.3));
  root->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleHeight);
  auto panel = platform::View::make(platform::Rect(16, 250, 343, 260));
  panel->setBackgroundColor(platform::Color::systemBackground());
  panel->setAutoresizingMask(platform::FlexibleLeftMargin | platform::FlexibleRightMargin | platform::FlexibleTopMargin |
                             platform::FlexibleBottomMargin);
  auto close = platform::View::make<platform::Button>(platform::ButtonType::System, platform::Rect(263, 8, 72, 32));
  close->setTitle(localized(kCloseTitle));
  // Loads the card's own interface file while the dialog's is being built, so both must be
  // registered by then. The card fits the panel with 16 on each side (16 + 311 + 16 = 343) and
  // ends at 236 of 260.
  auto card = LoginCard::create(platform::Rect(16, 60, kCardWidth, kCardHeight));
  panel->addSubview(close);
  panel->addSubview(card);
  root->addSubview(panel);
  if (auto* dialog = dynamic_cast<LoginDialogViewController*>(owner)) {
    // Both outlets are weak; the panel is kept by the root and the card by the panel.
    dialog->dialogView = panel;
    dialog->loginCard = card;
    std::weak_ptr<platform::ViewController> weak = dialog->weak_from_this();
    close->addTarget(dialog, [weak](platform::Control&, const platform::Event*) {
      if (auto d = std::static_pointer_cast<LoginDialogViewController>(weak.lock())) d->cancelAction();
    }, platform::TouchUpInside);
  }
  return {root};
}

}  // namespace

// Only stores the two builders under their names; no view is made until a card or dialog asks for
// its interface file.
void registerLoginNibs() {
  platform::Nib::registerNib(kLoginCardNib, buildCard);
  platform::Nib::registerNib(kLoginDialogNib, buildDialog);
}

// ---- Card

std::shared_ptr<LoginCard> LoginCard::create(const platform::Rect& frame) {
  // Set-up is a second step because it uses `weak_from_this` and `shared_from_this`, which work
  // only once a shared pointer owns the card, not yet in the constructor.
  auto card = platform::View::make<LoginCard>(frame);
  card->setUpLoginCard();
  return card;
}

LoginCard::LoginCard(const platform::Rect& frame) : platform::View(frame) {}

// The observers are registered under this raw address, so they have to go before the card's memory
// does.
LoginCard::~LoginCard() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void LoginCard::setBooksDataController(BooksDataController* controller) { controllerSlot() = controller; }

void LoginCard::setUpLoginCard() {
  platform::requireMainThread("LoginCard::setUpLoginCard");
  // `buildCard` receives this card as owner and fills `contentView` and the outlets. The steps
  // after it depend on them: embedding needs the content view, and the Apple button's action is
  // attached to its outlet.
  platform::Nib::instantiate(kLoginCardNib, this);
  if (!contentView) platform::raise(kInternalInconsistency, "LoginCard: the interface file gave no content view");
  embedLoginCardContent();
  refreshLoginCardOnMain();
  std::weak_ptr<platform::View> weak = weak_from_this();
  platform::NotificationCenter::defaultCenter().addObserver(this, kPLLoginNotification, nullptr,
                                                            [weak](const platform::Notification& note) {
    // The catalogue refused the token after the provider's Allow: told as any failed sign-in is.
    if (const platform::Error* error = note.userInfo.get(kPLLoginErrorKey).asError()) {
      // Worded as a Zuderu failure first; when the notification names Apple as provider, the text
      // is replaced as a whole. A refusal then reads "Apple Sign-in failed: the catalogue did not
      // take the sign-in. Please try again."
      std::string message = signInFailureMessage(*error);
      if (note.userInfo.get(kPLLoginProviderKey).stringValue() == kPLLoginProviderApple) {
        message = localized(kAppleSignInFailedFormat);
        const char* reason = error->code == kPelloranLoginNotStoredCode ? kNotStoredOnDevice : kCatalogueRefused;
        if (auto at = message.find("%@"); at != std::string::npos) message.replace(at, 2, localized(reason));
      }
      // The shared message may only be touched on the main thread. This block is queued before the
      // refresh that `prepareUI` queues below, so the refresh already finds the new message; in
      // the other order the card would stay without it until its next refresh.
      platform::DispatchQueue::main()->async([message = std::move(message)] { failureMessage() = message; });
    }
    if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->prepareUI();
  });
  platform::NotificationCenter::defaultCenter().addObserver(this, kPLZuderuSignInFailedNotification, nullptr,
                                                            [weak](const platform::Notification&) {
    if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->refreshLoginCardOnMain();
  });
  platform::NotificationCenter::defaultCenter().addObserver(this, signin::kSGNSignInWillDispatchNotification, nullptr,
                                                            [weak](const platform::Notification& note) {
    // Has to come before the refresh is queued, or the card would be drawn once more with the
    // previous sign-in's message.
    forgetFailureOnDispatch(note);
    if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->refreshLoginCardOnMain();
  });
  // The Apple button only reports a tap, so the card attaches the action that starts the request.
  // The Zuderu button needs none, as it starts its sign-in itself.
  if (auto apple = appleSignInButton.lock()) {
    apple->addTarget(this, [weak](platform::Control&, const platform::Event*) {
      if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->handleAuthorizationAppleIDButtonPress();
    }, platform::TouchUpInside);
  }
}

void LoginCard::embedLoginCardContent() {
  // Otherwise the autoresizing mask would be turned into constraints of its own, which could
  // conflict with the four edge constraints below.
  contentView->setTranslatesAutoresizingMaskIntoConstraints(false);
  contentView->setFrame(frame());
  // The content must be in the card's view tree before the constraints between the two are
  // activated, as they need a common ancestor.
  addSubview(contentView);
  auto self = std::static_pointer_cast<platform::View>(shared_from_this());
  const auto content = platform::anchorsOf(contentView);
  const auto card = platform::anchorsOf(self);
  platform::LayoutConstraint::activateConstraints({
      content.leading().constraintEqualToAnchor(card.leading()),
      content.trailing().constraintEqualToAnchor(card.trailing()),
      content.top().constraintEqualToAnchor(card.top()),
      content.bottom().constraintEqualToAnchor(card.bottom()),
  });
}

void LoginCard::prepareUI() { refreshLoginCardOnMain(); }

// Queues the update even when called on the main thread, so the views are unchanged when this
// returns. The block holds the card weakly: a card that is gone by the time it runs is skipped.
void LoginCard::refreshLoginCardOnMain() {
  std::weak_ptr<platform::View> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak] {
    if (auto c = std::static_pointer_cast<LoginCard>(weak.lock())) c->updateLoginCard();
  });
}

// Sets each visible part from the current state, not from what has just happened, so it may run
// any number of times and extra refreshes do no harm. It touches views and the shared failure
// message and so belongs on the main thread; `refreshLoginCardOnMain` brings it there.
void LoginCard::updateLoginCard() {
  const std::optional<std::string> user = dataController().signedInUser();
  const bool signedIn = user.has_value();
  if (auto heading = headingLabel.lock()) heading->setText(localized(signedIn ? kHeadingLoggedIn : kHeadingLoggedOut));
  if (auto name = userNameLabel.lock()) {
    name->setHidden(!signedIn);
    if (signedIn) name->setText(*user);
  }
  if (auto b = signOutButton.lock()) b->setHidden(!signedIn);
  // Comes before the message label is set, so an account that is signed in clears the old failure
  // for all cards and the label is hidden in this same pass.
  if (signedIn) failureMessage().reset();
  if (auto message = messageLabel.lock()) {
    // Changes of an account signed out here are not lost: the card says how many wait for it.
    std::optional<std::string> waiting;
    // A failure has precedence: waiting changes are looked up only when signed out with no failure
    // to tell.
    if (!signedIn && !failureMessage()) {
      if (auto setAside = dataController().setAsideChanges()) {
        std::string text = setAside->changes == 1 ? localized(kOneChangeWaitsFormat) : localized(kChangesWaitFormat);
        // Each call replaces the first placeholder still left. With 3 changes for "Ann" the first
        // call puts in "3" and the second "Ann", giving "3 changes not sent yet wait for Ann:
        // ..."; with 1 change only the account is filled in. A text without a placeholder is left
        // as it is.
        auto fillNext = [&text](const std::string& value) {
          if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
        };
        if (setAside->changes != 1) fillNext(std::to_string(setAside->changes));
        fillNext(setAside->account);
        waiting = text;
      }
    }
    message->setHidden(!failureMessage() && !waiting);
    message->setText(failureMessage().value_or(waiting.value_or("")));
  }
  if (auto b = zuderuSignInButton.lock()) b->setHidden(signedIn);
  if (auto b = appleSignInButton.lock()) b->setHidden(signedIn);
}

// Picks a reason by the error's domain, then sets it into the common sentence. A status error with
// code 503 first becomes "the account service answered 503" and then "Zuderu Sign-in failed: the
// account service answered 503. Please try again." The tests run from known domains to the
// fallback, which uses the error's own description.
std::string LoginCard::signInFailureMessage(const platform::Error& error) {
  // Takes the format by value and returns the filled copy; only the first placeholder is replaced.
  const auto fill = [](std::string format, const std::string& value) {
    if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, value);
    return format;
  };
  std::string reason;
  if (error.domain == kPelloranLoginDomain) {
    reason = localized(error.code == kPelloranLoginNotStoredCode ? kNotStoredOnDevice : kCatalogueRefused);
  } else if (error.domain == signin::kSGNSignInErrorDomain && error.code == signin::kSGNSignInErrorCodeKeychain) {
    // The library's keychain refused the sign-in's request or authorisation; it left its user and what
    // it had stored as they were.
    reason = localized(kNotStoredOnDevice);
  } else if (error.domain == fetcher::kHFSessionFetcherStatusDomain) {
    reason = fill(localized(kServiceAnsweredFormat), std::to_string(error.code));
  } else if (error.domain == platform::NSURLErrorDomain) {
    reason = localized(kServiceUnreachable);
  } else {
    // The sentence adds its own full stop after the reason, so trailing dots and spaces are cut:
    // "Timed out. " becomes "Timed out". A description made up only of these ends up empty.
    reason = error.localizedDescription();
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  }
  return fill(localized(kSignInFailedFormat), reason);
}

void LoginCard::tellSignInFailure(const platform::Error& error) {
  platform::requireMainThread("LoginCard::tellSignInFailure");
  // The message goes at the next dispatch also when no card is there to hear it.
  static const bool observing = [] {
    (void)platform::NotificationCenter::defaultCenter().addObserverForName(
        signin::kSGNSignInWillDispatchNotification, nullptr, nullptr, forgetFailureOnDispatch);
    return true;
  }();
  (void)observing;
  // Set before the notification is posted, because the cards carry no text from it: they refresh
  // and read this message. A card made later finds it in its first refresh.
  failureMessage() = signInFailureMessage(error);
  platform::NotificationCenter::defaultCenter().post(kPLZuderuSignInFailedNotification, nullptr,
                                                     {{kPLZuderuSignInFailedErrorKey, platform::Value(error)}});
}

// Signs out in two steps, the library first and the data controller only if that succeeded.
// Returning early on a failure keeps the two in agreement, and as nothing has changed the card
// needs no refresh.
void LoginCard::logOut() {
  // The sign-in library's stored authorisation goes too: left there, the next Sign in would take the last
  // account from the keychain without asking in the browser, and a relaunch could sign it in silently.
  // So when it cannot go, the account stays signed in and the listener is told.
  if (auto failure = signin::SGNSignIn::sharedInstance()->signOut()) {
    showError(kSignOutErrorTitle, kSignOutErrorMessage, *failure);
    return;
  }
  // One that could not be stored is told by the data controller's notice; the card shows it signed in.
  static_cast<void>(dataController().signOut());
  // The result above can be ignored because the refresh asks the data controller again who is
  // signed in and shows that, whatever came of the sign-out.
  refreshLoginCardOnMain();
}

void LoginCard::handleAuthorizationAppleIDButtonPress() { requestAppleSignIn(); }

// Starts the system's Apple sign-in and returns at once; the answer comes through one of the two
// `authorizationController...` methods below.
void LoginCard::requestAppleSignIn() {
  auto request = platform::AuthorizationAppleIDProvider().createRequest();
  request->requestedScopes = {platform::AuthorizationScope::FullName, platform::AuthorizationScope::Email};
  auto controller = std::make_shared<platform::AuthorizationController>(
      std::vector<std::shared_ptr<platform::AuthorizationRequest>>{request});
  // One object serves as delegate and as presentation context, so the same pointer is converted to
  // each interface. Both are handed over as weak pointers and do not themselves keep the card
  // alive while the system's sheet is open.
  auto self = std::static_pointer_cast<LoginCard>(shared_from_this());
  controller->setDelegate(std::weak_ptr<platform::AuthorizationControllerDelegate>(self));
  controller->setPresentationContextProvider(std::weak_ptr<platform::AuthorizationControllerPresentationContextProviding>(self));
  controller->performRequests();
}

void LoginCard::authorizationControllerDidCompleteWithAuthorization(platform::AuthorizationController&,
                                                                    const platform::Authorization& authorization) {
  handleAppleIDCredential(authorization.credential);
}

void LoginCard::authorizationControllerDidCompleteWithError(platform::AuthorizationController&,
                                                            const platform::Error& error) {
  showError(kLoginErrorTitle, kLoginErrorMessage, error);
}

// Turns the credential into a token, a name to show and a user identifier, and hands them to the
// data controller. Nothing on the card changes here; it refreshes when the exchange ends with the
// login notification.
void LoginCard::handleAppleIDCredential(const std::shared_ptr<platform::AuthorizationCredential>& credential) {
  auto apple = std::dynamic_pointer_cast<platform::AuthorizationAppleIDCredential>(credential);
  if (!apple) {
    // Any other kind of credential, or none at all, raises an exception that names the type, "nil"
    // when there is none.
    platform::raise(kInternalInconsistency, kUnexpectedLoginType, credential ? credential->typeName() : std::string("nil"));
  }
  std::string name;
  if (apple->fullName) {
    name = platform::PersonNameComponentsFormatter::localizedStringFromPersonNameComponents(*apple->fullName);
  }
  // Apple gives name and e-mail only the first time a user authorises the app, so on later
  // sign-ins both are usually absent and the stored display name is what keeps the label from
  // falling to "Unknown". A full name that formats to an empty string counts as absent too.
  if (name.empty() && apple->email) name = *apple->email;
  BooksDataController& data = dataController();
  if (name.empty()) name = data.displayName();
  if (name.empty()) name = kUnknownUserName;
  // A credential without a token still goes to the exchange, which fails and is recorded there. The
  // account is known by the credential's user identifier; the label is only what it shows.
  data.sendAppleToken(apple->identityToken.value_or(platform::Data{}), name, apple->user);
}

// Walks up the responder chain from the card and presents on the first view controller it meets. A
// card that is in no screen finds none: no alert is shown, but the error is still recorded.
void LoginCard::showError(const char* title, const char* message, const platform::Error& error) {
  platform::ViewController* screen = nullptr;
  for (platform::Responder* r = nextResponder(); r; r = r->nextResponder()) {
    if (auto* vc = dynamic_cast<platform::ViewController*>(r)) {
      screen = vc;
      break;
    }
  }
  if (screen) {
    auto alert = platform::AlertController::make(localized(title), localized(message), platform::AlertControllerStyle::Alert);
    alert->addAction(platform::AlertAction::make(kOKTitle, platform::AlertActionStyle::Default));
    screen->presentViewController(alert, true);
  }
  services::DZVadizeridar::vadizeridar()->recordError(error);
}

// ---- Dialog

LoginDialogViewController::LoginDialogViewController() : platform::ViewController(kLoginDialogNib) {
  // The dialog's veiled ground lets the application show through behind its panel.
  setModalPresentationStyle(platform::ModalPresentationStyle::OverFullScreen);
}

LoginDialogViewController::~LoginDialogViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Rounds the panel, makes the dialog the sign-in library's UI delegate and starts listening for
// logins. This waits until the view is loaded because `dialogView` is connected by the interface
// file.
void LoginDialogViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  if (auto panel = dialogView.lock()) {
    panel->layer()->setCornerRadius(kDialogCornerRadius);
    // Without clipping, subviews could draw over the rounded corners.
    panel->setClipsToBounds(true);
  }
  // Lets the library ask this dialog, through `delegateViewController`, for the screen to present
  // its sign-in on. The cast goes across from the view controller to the delegate interface, which
  // the class also implements.
  signin::SGNSignIn::sharedInstance()->setUIDelegate(
      std::dynamic_pointer_cast<signin::SGNSignInUIDelegate>(shared_from_this()));
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::NotificationCenter::defaultCenter().addObserver(this, kPLLoginNotification, nullptr,
                                                            [weak](const platform::Notification& note) {
    // A refused exchange stays open, with its card telling the failure.
    if (note.userInfo.get(kPLLoginErrorKey).isError()) return;
    if (auto d = std::static_pointer_cast<LoginDialogViewController>(weak.lock())) d->cancelAction();
  });
}

// Serves both the Close button and a successful login. The login notification can come from a
// global queue, so the dismissal is queued on the main one, and a dialog already gone by then is
// left alone.
void LoginDialogViewController::cancelAction() {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak] {
    if (auto d = weak.lock()) d->dismissViewControllerAnimated(true);
  });
}

}  // namespace app
