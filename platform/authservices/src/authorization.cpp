/*
 * Runs a sign-in request and hands its one outcome to the controller's delegate. performRequests
 * wraps the delegate in a finish callback and passes that either to the installed performer or to
 * the built-in sheet, so both routes end in the same hop to the main queue. The sheet builds its
 * views in a window, and its two buttons share one closing step that takes the views down before
 * reporting. The performer is process-wide state shared by all controllers, so it has to be
 * installed before performRequests is called.
 */
#include "platform/authservices/authorization.h"

#include <cstdio>
#include <random>

#include "platform/dispatch/queue.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/main_thread.h"

namespace platform {

namespace {

constexpr const char* kSheetTitle = "Sign in with Apple";
constexpr const char* kContinueTitle = "Continue";
constexpr const char* kCancelTitle = "Cancel";
constexpr const char* kNamePlaceholder = "Name";
constexpr const char* kEmailPlaceholder = "E-mail";
constexpr const char* kCanceledDescription = "The operation couldn't be completed. The user canceled.";
constexpr std::size_t kTokenBytes = 32;

// A function-local static is built on first use, so a performer can be installed even during
// static initialisation.
AuthorizationController::Performer& performerSlot() {
  static AuthorizationController::Performer performer;
  return performer;
}

// An opaque token: random bytes written as hexadecimal text.
Data opaqueToken() {
  // Each byte becomes exactly two digits, the zero padding turning 5 into "05", so 32 bytes always
  // give 64 characters. The third element of the buffer holds the terminator.
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(device() & 0xFF));
    text += pair;
  }
  return Data(text.begin(), text.end());
}

// "Given Family" or "Given Middle Family" from what was typed.
PersonNameComponents componentsFromText(const std::string& text) {
  PersonNameComponents components;
  std::vector<std::string> words;
  std::string word;
  // The added blank flushes the last word; without it "Ann Lee" would yield only "Ann". Runs of
  // blanks add nothing, since empty words are skipped.
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty()) return components;
  components.givenName = words.front();
  if (words.size() >= 2) components.familyName = words.back();
  // Everything between the first and last word is the middle name: "Ann May Rose Lee" gives "Ann",
  // "May Rose" and "Lee".
  if (words.size() >= 3) {
    std::string middle;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) middle += (middle.empty() ? "" : " ") + words[i];
    components.middleName = middle;
  }
  return components;
}

}  // namespace

std::string PersonNameComponentsFormatter::localizedStringFromPersonNameComponents(const PersonNameComponents& c,
                                                                                  Style) {
  std::string out;
  for (const auto* part : {&c.givenName, &c.middleName, &c.familyName}) {
    // Unset and empty parts are skipped before the separator is added, so a missing middle name
    // leaves no double blank.
    if (!*part || (*part)->empty()) continue;
    if (!out.empty()) out += ' ';
    out += **part;
  }
  return out;
}

void AuthorizationController::setPerformer(Performer performer) { performerSlot() = std::move(performer); }

void AuthorizationController::performRequests() {
  requireMainThread("AuthorizationController::performRequests");
  // The controller must already be owned by a shared_ptr, or this throws. The copy held by finish
  // keeps it alive until the outcome is delivered.
  auto self = shared_from_this();
  auto finish = [self](Outcome outcome) {
    auto deliver = std::make_shared<Outcome>(std::move(outcome));
    // Queued even when finish is called on the main thread, so the delegate is never called from
    // inside performRequests. A delegate gone by then means the outcome is dropped.
    DispatchQueue::main()->async([self, deliver] {
      auto delegate = self->delegate_.lock();
      if (!delegate) return;
      if (auto* authorization = std::get_if<Authorization>(deliver.get())) {
        delegate->authorizationControllerDidCompleteWithAuthorization(*self, *authorization);
      } else {
        delegate->authorizationControllerDidCompleteWithError(*self, std::get<Error>(*deliver));
      }
    });
  };
  // Works on a copy, so a performer that replaces itself through setPerformer while running is not
  // destroyed under its own feet.
  if (auto performer = performerSlot()) {
    performer(*this, finish);
  } else {
    presentSheet(*this, finish);
  }
}

void AuthorizationController::presentSheet(AuthorizationController& controller, std::function<void(Outcome)> finish) {
  auto provider = controller.presentationContextProvider();
  // The key window is used only when there is no provider; a provider that answers null leads to
  // the error below.
  Window* window = provider ? provider->presentationAnchorForAuthorizationController(controller) : Window::keyWindow();
  if (!window) {
    finish(Error(kAuthorizationErrorDomain, kAuthorizationErrorUnknown));
    return;
  }
  const Rect bounds = window->bounds();
  auto veil = View::make(bounds);
  veil->setBackgroundColor(Color::black().withAlpha(0.4));
  veil->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  auto sheet = View::make(Rect(16, bounds.height() / 2 - 110, bounds.width() - 32, 220));
  sheet->setBackgroundColor(Color::systemBackground());
  sheet->layer()->setCornerRadius(12);
  const double w = sheet->bounds().width();
  auto title = View::make<Label>(Rect(16, 12, w - 32, 30));
  title->setText(kSheetTitle);
  title->setTextAlignment(TextAlignment::Center);
  auto name = View::make<TextField>(Rect(16, 52, w - 32, 40));
  name->placeholder = kNamePlaceholder;
  name->borderStyle = TextBorderStyle::RoundedRect;
  name->setAccessibilityIdentifier("appleIDName");
  auto email = View::make<TextField>(Rect(16, 100, w - 32, 40));
  email->placeholder = kEmailPlaceholder;
  email->borderStyle = TextBorderStyle::RoundedRect;
  email->setAccessibilityIdentifier("appleIDEmail");
  // In a window 375 wide, w is 343 and each button 147.5: this one ends at 163.5 and the other
  // starts at 179.5, keeping a gap of 16.
  auto cancel = View::make<Button>(ButtonType::System, Rect(16, 160, (w - 48) / 2, 44));
  cancel->setTitle(std::string(kCancelTitle));
  auto proceed = View::make<Button>(ButtonType::System, Rect(32 + (w - 48) / 2, 160, (w - 48) / 2, 44));
  proceed->setTitle(std::string(kContinueTitle));
  for (const auto& v : std::vector<std::shared_ptr<View>>{title, name, email, cancel, proceed}) sheet->addSubview(v);
  veil->addSubview(sheet);
  window->addSubview(veil);
  // The keys go to the first field at once, as the sheet asks for typing.
  (void)name->becomeFirstResponder();

  auto once = std::make_shared<std::function<void(Outcome)>>(std::move(finish));
  std::weak_ptr<View> weakVeil = veil;
  std::weak_ptr<TextField> weakName = name, weakEmail = email;
  // The buttons' handlers hold this closure and sit inside the veil, so a strong reference to the
  // veil would form a cycle.
  auto close = [weakVeil, once](Outcome outcome) {
    if (auto v = weakVeil.lock()) {
      v->endEditing(true);
      v->removeFromSuperview();
    }
    if (*once) {
      // Emptied before the call, so a second tap or a re-entrant close finds nothing left to
      // report.
      auto f = std::move(*once);
      *once = nullptr;
      f(std::move(outcome));
    }
  };
  cancel->addTarget(nullptr, [close](Control&, const Event*) {
    close(Error(kAuthorizationErrorDomain, kAuthorizationErrorCanceled, {{std::string(NSLocalizedDescriptionKey), Value(kCanceledDescription)}}));
  }, TouchUpInside);
  proceed->addTarget(nullptr, [close, weakName, weakEmail](Control&, const Event*) {
    auto credential = std::make_shared<AuthorizationAppleIDCredential>();
    const std::string typedName = weakName.lock() ? weakName.lock()->text() : "";
    const std::string typedEmail = weakEmail.lock() ? weakEmail.lock()->text() : "";
    const Data token = opaqueToken();
    // The identifier is the token's first 16 characters, so kTokenBytes must stay at 8 or more.
    credential->user = std::string(token.begin(), token.begin() + 16);
    if (!typedName.empty()) credential->fullName = componentsFromText(typedName);
    if (!typedEmail.empty()) credential->email = typedEmail;
    credential->identityToken = token;
    close(Authorization{credential});
  }, TouchUpInside);
}

AuthorizationAppleIDButton::AuthorizationAppleIDButton(const Rect& frame) : Button(ButtonType::Custom, frame) {
  // Shares its text with the sheet's title, so changing the constant changes both.
  setTitle(std::string(kSheetTitle));
  setTitleColor(Color::whiteColor());
  setBackgroundColor(Color::black());
  layer()->setCornerRadius(6);
  setAccessibilityIdentifier("appleSignIn");
}

}  // namespace platform
