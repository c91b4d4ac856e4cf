/*
 * Builds two modal panels, an alert or action sheet and a share sheet, as view controllers. Each
 * creates its panel and buttons once in loadView and positions them in layoutPanel, which runs
 * again on every layout pass and returns the panel's height so that a popover can be sized to it.
 * A button tap goes through a weak reference back to the controller, which accepts one choice,
 * dismisses itself if it is presented, and only then runs the action handler or the completion.
 * Actions and text fields have to be added before the view loads, since loadView is what turns
 * them into subviews.
 */
#include "platform/uikit/alert.h"

#include <algorithm>

#include "platform/graphics/image.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {
constexpr double kAlertWidth = 270;
constexpr double kButtonHeight = 44;
constexpr double kSheetMargin = 8;
constexpr double kTextFieldHeight = 30;
// A sheet shown as a popover is this wide, and as tall as what it shows.
constexpr double kPopoverWidth = 320;

// Asked afresh on each call, so the constructors and both layoutPanel methods branch on the same
// device idiom.
bool isTablet() { return DeviceInfo::current().idiom == UserInterfaceIdiom::Pad; }
}  // namespace

std::shared_ptr<AlertAction> AlertAction::make(std::string title, AlertActionStyle style, Handler handler) {
  auto a = std::make_shared<AlertAction>();
  a->title_ = std::move(title);
  a->style_ = style;
  a->handler_ = std::move(handler);
  return a;
}

// The handler is optional; an action without one only closes the alert. The action passes itself,
// so one handler can serve several actions.
void AlertAction::run() {
  if (handler_) handler_(*this);
}

AlertController::AlertController(std::string title, std::string message, AlertControllerStyle style)
    : alertTitle_(std::move(title)), message_(std::move(message)), style_(style) {
  // Only an action sheet on a tablet starts as a popover. Alerts, and sheets on other devices,
  // cover the full screen and draw their own dimmed background.
  setModalPresentationStyle(style == AlertControllerStyle::ActionSheet && isTablet() ? ModalPresentationStyle::Popover
                                                                                      : ModalPresentationStyle::OverFullScreen);
}

std::shared_ptr<AlertController> AlertController::make(std::string title, std::string message, AlertControllerStyle style) {
  return std::make_shared<AlertController>(std::move(title), std::move(message), style);
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
  requireMainThread("AlertController::addAction");
  // Null actions are dropped here, which lets the loops over actions_ dereference their entries
  // without a check.
  if (action) actions_.push_back(std::move(action));
}

// The default border is set before configure runs, so the callback can override it. The field
// becomes visible only when loadView adds it to the panel.
void AlertController::addTextField(std::function<void(TextField&)> configure) {
  auto field = std::make_shared<TextField>();
  field->borderStyle = TextBorderStyle::RoundedRect;
  if (configure) configure(*field);
  textFields_.push_back(std::move(field));
}

std::shared_ptr<AlertAction> AlertController::cancellingAction() const {
  // An explicitly set cancelAction wins. Otherwise the first action with the Cancel style is used,
  // and the result is null when there is none.
  if (cancelAction) return cancelAction;
  for (const auto& a : actions_) {
    if (a->style() == AlertActionStyle::Cancel) return a;
  }
  return nullptr;
}

std::shared_ptr<Button> AlertController::buttonForAction(const AlertAction* action) {
  // buttons_ is filled by loadView, so the view is requested first; otherwise the search would run
  // over an empty list before the alert has been shown.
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
  // An attributed message takes the place of the plain one. layoutPanel makes the same choice by
  // giving the label room when either is present.
  if (attributedMessage_) messageLabel_->setAttributedText(attributedMessage_);
  else messageLabel_->setText(message_);
  messageLabel_->setFont(Font::systemFont(13));
  messageLabel_->setTextAlignment(TextAlignment::Center);
  messageLabel_->setNumberOfLines(0);
  panel_->addSubview(messageLabel_);
  for (auto& f : textFields_) panel_->addSubview(f);
  // The button is owned by the controller through its view, so a strong capture in the button's
  // callback would form a cycle and keep both alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  for (const auto& action : actions_) {
    auto button = std::make_shared<Button>(ButtonType::System);
    button->setTitle(action->title());
    button->setEnabled(action->isEnabled());
    if (action->style() == AlertActionStyle::Destructive) button->setTitleColor(Color::systemRed());
    // The action is held weakly too; actions_ is its owner. If either the action or the controller
    // is gone by the time of the tap, the tap does nothing.
    std::weak_ptr<AlertAction> weakAction = action;
    button->addTarget(this, [weak, weakAction](Control&, const Event*) {
      auto self = std::static_pointer_cast<AlertController>(weak.lock());
      auto a = weakAction.lock();
      if (self && a) self->tapAction(a);
    }, TouchUpInside);
    panel_->addSubview(button);
    // The raw action pointer is a lookup key that stays valid because actions_ holds the action
    // for as long as the controller lives.
    buttons_.emplace_back(action.get(), button);
  }
  // The view has to be set before the popover branch below, because layoutPanel reads its bounds
  // through view().
  setView(root);
  if (modalPresentationStyle() == ModalPresentationStyle::Popover) {
    // The popover holds the panel alone (no dimmed room below a short menu), as large as it, unless
    // the presenter asked for a size.
    root->setBackgroundColor(Color::clear());
    if (preferredContentSize().width <= 0 || preferredContentSize().height <= 0) {
      // The width is narrowed first because layoutPanel wraps the text to the root's width on a
      // tablet sheet; measuring at full screen width would give too small a height.
      root->setFrame(Rect(0, 0, kPopoverWidth, root->bounds().height()));
      setPreferredContentSize(Size{kPopoverWidth, layoutPanel()});
    }
  }
}

void AlertController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  (void)layoutPanel();
}

// Stacks title, message, text fields and buttons from the top with a running y, then places the
// panel around them. An alert with no title or message, one text field and two actions starts at
// 16, puts the field there, moves to 16 + 30 + 8 = 54, and ends at 54 + 2 * 44 = 142, which is the
// returned height.
double AlertController::layoutPanel() {
  const Rect b = view()->bounds();
  const bool sheet = style_ == AlertControllerStyle::ActionSheet;
  // On a tablet the sheet fills its popover; elsewhere it keeps a margin on both sides, so a 390
  // wide view gives 390 - 16 = 374. An alert is 270 wide at any screen size.
  const double width = sheet ? (isTablet() ? b.width() : b.width() - 2 * kSheetMargin) : kAlertWidth;
  double y = 16;
  const double inner = width - 32;
  // Empty texts get no frame and add no gap, so the next element moves up into their place.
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
  // Works on a copy, so buttons_ keeps its order. The partition is stable: Cancel, A, B is laid
  // out as A, B, Cancel, with A and B still in the order they were added.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const auto& p) { return p.first->style() != AlertActionStyle::Cancel; });
  for (auto& [a, button] : ordered) {
    button->setFrame(Rect(0, y, width, kButtonHeight));
    y += kButtonHeight;
  }
  const double x = (b.width() - width) / 2;
  // A sheet outside a tablet sits at the bottom above the safe area: in a view 844 high with no
  // inset, a panel of 142 starts at 844 - 142 - 8 = 694. An alert is centred vertically.
  const double top = sheet && !isTablet() ? b.height() - y - view()->safeAreaInsets().bottom - kSheetMargin : (b.height() - y) / 2;
  // A panel taller than the view would get a negative top, so it is held at 0 and the title stays
  // on screen.
  panel_->setFrame(Rect(x, sheet && isTablet() ? 0 : std::max(0.0, top), width, y));
  return y;
}

// Chooses by title as if the button had been tapped. The first match decides: if it is disabled
// the result is false, and a later action with the same title is not tried.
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
  // A disabled action returns before tapped_ is set, so it does not use up the single choice the
  // alert allows.
  if (tapped_ || !action->isEnabled()) return;
  // Set before the dismissal starts, so that a second tap during the closing animation cannot run
  // another handler.
  tapped_ = true;
  // Dismissing may release the last outside reference to the controller. The completion holds this
  // one, and the action itself, until the handler has run.
  auto keep = shared_from_this();
  // The alert closes first; the handler runs once it is gone.
  if (presentingViewController()) {
    dismissViewControllerAnimated(true, [action, keep] { action->run(); });
  } else {
    // Without a presenter there is nothing to dismiss, so the handler runs at once, inside this
    // call.
    action->run();
  }
}

namespace {
constexpr double kPictureSide = 56;
constexpr double kSheetPadding = 16;

bool isWebLink(const std::string& text) { return text.starts_with("https://") || text.starts_with("http://"); }
}  // namespace

ActivityViewController::ActivityViewController(std::vector<Value> activityItems, std::vector<std::string> applicationActivities)
    : items_(std::move(activityItems)), activities_(std::move(applicationActivities)) {
  setModalPresentationStyle(isTablet() ? ModalPresentationStyle::Popover : ModalPresentationStyle::OverFullScreen);
}

// The first string that looks like a web link is the shared one. It is computed from items_ on
// each call, so loadView and perform agree on the same link.
std::optional<std::string> ActivityViewController::link() const {
  for (const auto& item : items_) {
    if (item.isString() && isWebLink(item.stringValue())) return item.stringValue();
  }
  return std::nullopt;
}

void ActivityViewController::loadView() {
  auto root = std::make_shared<View>(Screen::main().bounds());
  root->setBackgroundColor(Color::black().withAlpha(0.2));
  std::weak_ptr<ViewController> weak = weak_from_this();
  // A tap beside the sheet cancels it, and so does Escape (its completion hears of it).
  auto backdrop = std::make_shared<PanelBackdrop>(root->bounds());
  backdrop->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  backdrop->setAccessibilityIdentifier("shareSheetBackdrop");
  backdrop->addTarget(this, [weak](Control&, const Event*) {
    // An empty activity type stands for cancelling throughout this class; perform reports it as
    // not completed.
    if (auto self = std::static_pointer_cast<ActivityViewController>(weak.lock())) self->perform("");
  }, TouchUpInside);
  root->addSubview(backdrop);
  panel_ = std::make_shared<View>();
  panel_->setBackgroundColor(Color::secondarySystemBackground());
  panel_->layer()->setCornerRadius(13);
  panel_->layer()->setMasksToBounds(true);
  root->addSubview(panel_);
  // What is shared: the first picture, every text, and the link.
  const std::optional<std::string> shared = link();
  for (const auto& item : items_) {
    if (item.isString()) {
      // The link gets its own label below, so each text equal to it is skipped here. A second,
      // different link is still listed as text.
      if (shared && item.stringValue() == *shared) continue;
      auto label = std::make_shared<Label>();
      label->setText(item.stringValue());
      label->setFont(Font::systemFont(15, FontWeight::Semibold));
      label->setNumberOfLines(2);
      panel_->addSubview(label);
      texts_.push_back(label);
    } else if (auto image = std::dynamic_pointer_cast<Image>(item.asObject()); image && !picture_) {
      picture_ = std::make_shared<ImageView>();
      picture_->setImage(image);
      picture_->setContentMode(ContentMode::ScaleAspectFill);
      picture_->setClipsToBounds(true);
      picture_->layer()->setCornerRadius(6);
      panel_->addSubview(picture_);
    }
  }
  if (shared) {
    linkLabel_ = std::make_shared<Label>();
    linkLabel_->setText(*shared);
    linkLabel_->setFont(Font::systemFont(13));
    linkLabel_->setTextColor(Color::secondaryLabel());
    linkLabel_->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    linkLabel_->setAccessibilityIdentifier("sharedLink");
    panel_->addSubview(linkLabel_);
  }
  // Creates one button and remembers it in buttons_, whose order is the order from top to bottom.
  // The type is captured by value because the callback outlives this call.
  const auto addButton = [&](const std::string& title, const std::string& type, bool bold) {
    auto button = std::make_shared<Button>(ButtonType::System);
    button->setTitle(title);
    if (bold) button->titleLabel()->setFont(Font::systemFont(17, FontWeight::Semibold));
    button->addTarget(this, [weak, type](Control&, const Event*) {
      if (auto self = std::static_pointer_cast<ActivityViewController>(weak.lock())) self->perform(type);
    }, TouchUpInside);
    panel_->addSubview(button);
    buttons_.push_back(button);
  };
  // Copying and opening need a link, so without one the sheet offers Cancel alone.
  if (shared) {
    addButton(kActivityCopyLinkTitle, kActivityTypeCopyLink, false);
    addButton(kActivityOpenInBrowserTitle, kActivityTypeOpenInBrowser, false);
  }
  addButton(kActivityCancelTitle, "", true);
  setView(root);
  if (modalPresentationStyle() == ModalPresentationStyle::Popover) {
    root->setBackgroundColor(Color::clear());
    // A size set by the presenter is kept. Otherwise the root takes the popover width first, so
    // that the text is measured at the width it will be shown at.
    if (preferredContentSize().width <= 0 || preferredContentSize().height <= 0) {
      root->setFrame(Rect(0, 0, kPopoverWidth, root->bounds().height()));
      setPreferredContentSize(Size{kPopoverWidth, layoutPanel()});
    }
  }
}

void ActivityViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  // panel_ is null until loadView has built it, and a layout pass before then has nothing to
  // place.
  if (panel_) (void)layoutPanel();
}

// Puts the picture at the left, the texts and the link in a column beside it, and the buttons
// below both. With a picture and a width of 320 the column starts at 16 + 56 + 12 = 84 and is 320
// - 84 - 16 = 220 wide.
double ActivityViewController::layoutPanel() {
  const Rect b = view()->bounds();
  const double width = isTablet() ? b.width() : b.width() - 2 * kSheetMargin;
  double y = kSheetPadding;
  const double textLeft = picture_ ? kSheetPadding + kPictureSide + 12 : kSheetPadding;
  const double textWidth = std::max(0.0, width - textLeft - kSheetPadding);
  double textBottom = y;
  for (auto& label : texts_) {
    const double h = label->sizeThatFits({textWidth, 0}).height;
    label->setFrame(Rect(textLeft, textBottom, textWidth, h));
    textBottom += h + 4;
  }
  if (linkLabel_) {
    const double h = linkLabel_->sizeThatFits({textWidth, 0}).height;
    linkLabel_->setFrame(Rect(textLeft, textBottom, textWidth, h));
    textBottom += h + 4;
  }
  if (picture_) picture_->setFrame(Rect(kSheetPadding, y, kPictureSide, kPictureSide));
  // The buttons start below whichever is lower, the text or the picture. One label 18 high ends at
  // 16 + 18 + 4 = 38 and the picture at 16 + 56 = 72, so the first button is at 72 + 8 = 80.
  y = std::max(textBottom, picture_ ? y + kPictureSide : textBottom) + 8;
  for (auto& button : buttons_) {
    button->setFrame(Rect(0, y, width, kButtonHeight));
    y += kButtonHeight;
  }
  const double x = (b.width() - width) / 2;
  const double top = isTablet() ? 0 : b.height() - y - view()->safeAreaInsets().bottom - kSheetMargin;
  panel_->setFrame(Rect(x, std::max(0.0, top), width, y));
  return y;
}

void ActivityViewController::perform(const std::string& activityType) {
  requireMainThread("ActivityViewController::perform");
  // A second tap while the sheet is closing ends here, so the link is not copied or opened twice.
  if (completed_) return;
  const std::optional<std::string> shared = link();
  if (activityType == kActivityTypeCopyLink && shared) Clipboard::general().setText(*shared);
  if (activityType == kActivityTypeOpenInBrowser && shared) Application::shared()->openURL(*shared);
  // Whether the result counts as completed depends only on the type: the empty one is a
  // cancellation, and any other is reported as done.
  complete(activityType, !activityType.empty());
}

void ActivityViewController::complete(const std::string& activityType, bool completed) {
  requireMainThread("ActivityViewController::complete");
  completed_ = true;
  // The report owns the controller, so completion_ can still be reached after the dismissal has
  // released the sheet.
  auto keep = shared_from_this();
  auto report = [keep, activityType, completed] {
    auto self = std::static_pointer_cast<ActivityViewController>(keep);
    if (self->completion_) self->completion_(activityType, completed);
  };
  // The completion hears of the result after the sheet has gone, or immediately when the sheet was
  // not presented.
  if (presentingViewController()) dismissViewControllerAnimated(true, report);
  else report();
}

}  // namespace platform
