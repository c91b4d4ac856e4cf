#include "platform/uikit/alert.h"

#include <algorithm>

#include "platform/system/device.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {
constexpr double kAlertWidth = 270;
constexpr double kButtonHeight = 44;
constexpr double kSheetMargin = 8;
constexpr double kTextFieldHeight = 30;

bool isTablet() { return DeviceInfo::current().idiom == UserInterfaceIdiom::Pad; }
}  // namespace

std::shared_ptr<AlertAction> AlertAction::make(std::string title, AlertActionStyle style, Handler handler) {
  auto a = std::make_shared<AlertAction>();
  a->title_ = std::move(title);
  a->style_ = style;
  a->handler_ = std::move(handler);
  return a;
}

void AlertAction::run() {
  if (handler_) handler_(*this);
}

AlertController::AlertController(std::string title, std::string message, AlertControllerStyle style)
    : alertTitle_(std::move(title)), message_(std::move(message)), style_(style) {
  setModalPresentationStyle(style == AlertControllerStyle::ActionSheet && isTablet() ? ModalPresentationStyle::Popover
                                                                                      : ModalPresentationStyle::OverFullScreen);
}

std::shared_ptr<AlertController> AlertController::make(std::string title, std::string message, AlertControllerStyle style) {
  return std::make_shared<AlertController>(std::move(title), std::move(message), style);
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
  requireMainThread("AlertController::addAction");
  if (action) actions_.push_back(std::move(action));
}

void AlertController::addTextField(std::function<void(TextField&)> configure) {
  auto field = std::make_shared<TextField>();
  field->borderStyle = TextBorderStyle::RoundedRect;
  if (configure) configure(*field);
  textFields_.push_back(std::move(field));
}

std::shared_ptr<Button> AlertController::buttonForAction(const AlertAction* action) {
  view();
  for (auto& [a, b] : buttons_) {
    if (a == action) return b;
  }
  return nullptr;
}

void AlertController::loadView() {
  auto root = std::make_shared<View>(Screen::main().bounds());
  root->setBackgroundColor(Color::black().withAlpha(0.2));
  panel_ = std::make_shared<View>();
  panel_->setBackgroundColor(Color::secondarySystemBackground());
  panel_->layer()->setCornerRadius(13);
  root->addSubview(panel_);
  titleLabel_ = std::make_shared<Label>();
  titleLabel_->setText(alertTitle_);
  titleLabel_->setFont(Font::boldSystemFont(17));
  titleLabel_->setTextAlignment(TextAlignment::Center);
  titleLabel_->setNumberOfLines(0);
  panel_->addSubview(titleLabel_);
  messageLabel_ = std::make_shared<Label>();
  if (attributedMessage_) messageLabel_->setAttributedText(attributedMessage_);
  else messageLabel_->setText(message_);
  messageLabel_->setFont(Font::systemFont(13));
  messageLabel_->setTextAlignment(TextAlignment::Center);
  messageLabel_->setNumberOfLines(0);
  panel_->addSubview(messageLabel_);
  for (auto& f : textFields_) panel_->addSubview(f);
  std::weak_ptr<ViewController> weak = weak_from_this();
  for (const auto& action : actions_) {
    auto button = std::make_shared<Button>(ButtonType::System);
    button->setTitle(action->title());
    button->setEnabled(action->isEnabled());
    if (action->style() == AlertActionStyle::Destructive) button->setTitleColor(Color::systemRed());
    std::weak_ptr<AlertAction> weakAction = action;
    button->addTarget(this, [weak, weakAction](Control&, const Event*) {
      auto self = std::static_pointer_cast<AlertController>(weak.lock());
      auto a = weakAction.lock();
      if (self && a) self->tapAction(a);
    }, TouchUpInside);
    panel_->addSubview(button);
    buttons_.emplace_back(action.get(), button);
  }
  setView(root);
}

void AlertController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  const Rect b = view()->bounds();
  const bool sheet = style_ == AlertControllerStyle::ActionSheet;
  const double width = sheet ? (isTablet() ? b.width() : b.width() - 2 * kSheetMargin) : kAlertWidth;
  double y = 16;
  const double inner = width - 32;
  if (!alertTitle_.empty()) {
    const double h = titleLabel_->sizeThatFits({inner, 0}).height;
    titleLabel_->setFrame(Rect(16, y, inner, h));
    y += h + 4;
  }
  if (!message_.empty() || attributedMessage_) {
    const double h = messageLabel_->sizeThatFits({inner, 0}).height;
    messageLabel_->setFrame(Rect(16, y, inner, h));
    y += h + 8;
  }
  for (auto& f : textFields_) {
    f->setFrame(Rect(16, y, inner, kTextFieldHeight));
    y += kTextFieldHeight + 8;
  }
  // Cancel goes last, as the platform shows it.
  std::vector<std::pair<const AlertAction*, std::shared_ptr<Button>>> ordered = buttons_;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const auto& p) { return p.first->style() != AlertActionStyle::Cancel; });
  for (auto& [a, button] : ordered) {
    button->setFrame(Rect(0, y, width, kButtonHeight));
    y += kButtonHeight;
  }
  const double x = (b.width() - width) / 2;
  const double top = sheet && !isTablet() ? b.height() - y - view()->safeAreaInsets().bottom - kSheetMargin : (b.height() - y) / 2;
  panel_->setFrame(Rect(x, sheet && isTablet() ? 0 : std::max(0.0, top), width, y));
}

bool AlertController::tapActionWithTitle(const std::string& title) {
  for (const auto& a : actions_) {
    if (a->title() == title) {
      if (!a->isEnabled()) return false;
      tapAction(a);
      return true;
    }
  }
  return false;
}

void AlertController::tapAction(const std::shared_ptr<AlertAction>& action) {
  requireMainThread("AlertController::tapAction");
  if (tapped_ || !action->isEnabled()) return;
  tapped_ = true;
  auto keep = shared_from_this();
  // The alert closes first; the handler runs once it is gone.
  if (presentingViewController()) {
    dismissViewControllerAnimated(true, [action, keep] { action->run(); });
  } else {
    action->run();
  }
}

ActivityViewController::ActivityViewController(std::vector<Value> activityItems, std::vector<std::string> applicationActivities)
    : items_(std::move(activityItems)), activities_(std::move(applicationActivities)) {
  setModalPresentationStyle(isTablet() ? ModalPresentationStyle::Popover : ModalPresentationStyle::FormSheet);
}

void ActivityViewController::loadView() {
  auto root = std::make_shared<View>(Screen::main().bounds());
  root->setBackgroundColor(Color::secondarySystemBackground());
  setView(root);
}

void ActivityViewController::complete(const std::string& activityType, bool completed) {
  requireMainThread("ActivityViewController::complete");
  auto keep = shared_from_this();
  auto report = [keep, activityType, completed] {
    auto self = std::static_pointer_cast<ActivityViewController>(keep);
    if (self->completion_) self->completion_(activityType, completed);
  };
  if (presentingViewController()) dismissViewControllerAnimated(true, report);
  else report();
}

}  // namespace platform
