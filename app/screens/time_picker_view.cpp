/*
 * Shows a sheet at the bottom of a host view with hour and minute wheels and an "at end of
 * chapter" switch, and reports the outcome through a callback: true for Done, false for Cancel.
 * `presentInView` stores the callback, builds the views and turns the wheels to `seconds_`. From
 * then on the wheels report to `didSelectRow`, which keeps the choice as strings that `onDone`
 * turns back into seconds. Done, Cancel and a rotation all end in `dismissPicker`, and the next
 * presentation builds its views anew.
 */
#include "app/screens/time_picker_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/screens/screen_resources.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace app {

namespace {

constexpr char kAtEndOfChapter[] = "at end of chapter";
constexpr char kIn[] = "in";
constexpr char kHours[] = "hours";
constexpr char kMinutes[] = "minutes";
constexpr char kHour[] = "hour";
constexpr char kMinute[] = "minute";
constexpr char kOne[] = "1";
constexpr char kHourRowFormat[] = "  %s";
constexpr char kMinuteRowFormat[] = "%s  ";

constexpr double kColumnWidth = 320;
// The wheels (165) and the switch row below them (40) add up to this; change them together.
constexpr double kOverlayHeight = 205;
constexpr double kWheelsHeight = 165;
constexpr double kSwitchRowHeight = 40;
constexpr double kFixedLabelWidth = 75;
constexpr double kFixedLabelHeight = 30;
constexpr std::size_t kHourRows = 24;
constexpr std::size_t kMinuteRows = 60;
constexpr double kHourWidth = 200;
constexpr double kMinuteWidth = 120;
constexpr double kBackdropAlpha = 0.5;
constexpr double kTitleInset = 14;

// The index of an entry equals its number, which `setSeconds` relies on when it uses an hour or
// minute as an index.
std::vector<std::string> numbers(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
  return out;
}

std::shared_ptr<platform::Label> fixedLabel(const std::string& text, const platform::Rect& frame) {
  auto label = platform::View::make<platform::Label>(frame);
  label->setText(localized(text));
  return label;
}

// An item without a view counts as 0 wide.
double itemViewWidth(const std::shared_ptr<platform::BarButtonItem>& item) {
  auto view = item ? item->view() : nullptr;
  return view ? view->frame().width() : 0;
}

}  // namespace

// Starting from "0" gives `onDone` a number to parse even if no wheel was ever turned.
PLTimePickerView::PLTimePickerView()
    : hours_(numbers(kHourRows)), minutes_(numbers(kMinuteRows)), selectedHour_("0"), selectedMinute_("0") {}

PLTimePickerView::~PLTimePickerView() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void PLTimePickerView::setSeconds(std::int32_t seconds) {
  seconds_ = seconds;
  // Before a first sheet there are no wheels, so the value is just stored; `presentInView` applies
  // it once they exist.
  if (!picker_) return;
  // 5400 seconds give hour 1 and minute 30. Leftover seconds are not shown, so 3725 reads as 1
  // hour 2 minutes and Done then returns 3720. 90000 seconds would be hour 25 and stop at 23, and
  // negative values stop at 0.
  const auto hour = std::clamp<std::int64_t>(seconds / 3600, 0, kHourRows - 1);
  const auto minute = std::clamp<std::int64_t>((seconds / 60) % 60, 0, kMinuteRows - 1);
  picker_->selectRow(hour, 0, false);
  picker_->selectRow(minute, 1, false);
  // Set directly, so the choice is right whether or not `selectRow` reports back through
  // `didSelectRow`.
  selectedHour_ = hours_[static_cast<std::size_t>(hour)];
  selectedMinute_ = minutes_[static_cast<std::size_t>(minute)];
  showUnits();
}

void PLTimePickerView::showUnits() {
  // Singular for exactly "1"; "0" takes the plural like the rest.
  if (hoursLabel_) hoursLabel_->setText(localized(selectedHour_ == kOne ? kHour : kHours));
  if (minutesLabel_) minutesLabel_->setText(localized(selectedMinute_ == kOne ? kMinute : kMinutes));
}

void PLTimePickerView::presentInView(const std::shared_ptr<platform::View>& host, bool animated, Callback block) {
  platform::requireMainThread("PLTimePickerView::presentInView");
  host->endEditing(true);
  // Has to precede `buildSheet`, which lays everything out from this view's bounds.
  setFrame(host->bounds());
  setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleHeight);
  callbackBlock_ = std::move(block);
  buildSheet(*host);
  // Has to follow `buildSheet`, since the wheels to be turned are made there.
  setSeconds(seconds_);
  if (animated) {
    const platform::Rect placed = panel_->frame();
    // The panel was built in its final place, so it is first pushed down by its own height and
    // then slides back up.
    panel_->setFrame(placed.offsetBy(0, placed.height()));
    auto panel = panel_;
    auto backdrop = backdropView_;
    platform::View::animate(kAnimationSeconds, 0, platform::AnimationCurve::EaseOut, [panel, backdrop, placed] {
      panel->setFrame(placed);
      backdrop->setAlpha(1);
    });
  }
  std::weak_ptr<View> weak = weak_from_this();
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::kDeviceOrientationDidChangeNotification, nullptr, [weak](const platform::Notification&) {
        if (auto self = std::static_pointer_cast<PLTimePickerView>(weak.lock())) self->handleDeviceOrientation();
      });
}

void PLTimePickerView::buildSheet(platform::View& host) {
  if (panel_) panel_->removeFromSuperview();
  if (backdropView_) backdropView_->removeFromSuperview();
  const double width = bounds().width();
  const double hostHeight = host.bounds().height();
  const double x0 = (width - kColumnWidth) / 2;
  // With a bottom inset of 34 the panel starts 34 points higher, which keeps its controls above
  // the inset, and the background is made that much taller to fill the strip below.
  const double sheetHeight = std::trunc(host.safeAreaInsets().bottom) + kPanelHeight;
  auto self = std::static_pointer_cast<PLTimePickerView>(shared_from_this());
  // This view owns the controls and they own their handlers, so a strong pointer in a handler
  // would form a cycle and keep the sheet alive.
  std::weak_ptr<PLTimePickerView> weak = self;

  // A tap on the backdrop is Cancel, and so is Escape.
  auto backdrop = View::make<platform::PanelBackdrop>(bounds());
  backdrop->setBackgroundColor(platform::Color::black().withAlpha(kBackdropAlpha));
  backdrop->setAlpha(0);
  backdrop->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleHeight);
  backdrop->addTarget(nullptr, [weak](platform::Control&, const platform::Event*) {
    if (auto s = weak.lock()) s->onCancel();
  }, platform::TouchUpInside);
  backdropView_ = backdrop;
  addSubview(backdropView_);

  panel_ = View::make(platform::Rect(0, hostHeight - sheetHeight, width, kPanelHeight));
  panel_->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleTopMargin);
  overlay_ = View::make(platform::Rect(0, kToolbarHeight, width, kOverlayHeight));
  overlay_->setAutoresizingMask(platform::FlexibleWidth);

  picker_ = View::make<platform::PickerView>(platform::Rect(x0, 0, kColumnWidth, kWheelsHeight));
  picker_->setAutoresizingMask(platform::FlexibleWidth);
  picker_->setClipsToBounds(true);
  picker_->setBackgroundColor(platform::Color::secondarySystemBackground());
  picker_->setAccessibilityIdentifier("sleepWheels");
  picker_->setDataSource(std::weak_ptr<platform::PickerViewDataSource>(self));
  picker_->setDelegate(std::weak_ptr<platform::PickerViewDelegate>(self));
  overlay_->addSubview(picker_);

  // Covers the wheels alone, so the switch below stays usable while they are greyed out.
  grayView_ = View::make(platform::Rect(0, 0, width, kWheelsHeight));
  grayView_->setBackgroundColor(platform::Assets::colorNamed(kGreyOutColor));
  grayView_->setHidden(true);
  overlay_->addSubview(grayView_);

  chapterSwitch_ = View::make(platform::Rect(x0, kWheelsHeight, kColumnWidth, kSwitchRowHeight));
  auto switchLabel = View::make<platform::Label>(platform::Rect(20, 4, 245, 36));
  switchLabel->setText(localized(kAtEndOfChapter));
  chapterSwitch_->addSubview(switchLabel);
  auto toggle = View::make<platform::Switch>(platform::Rect(255, 4, 65, 36));
  toggle->setAccessibilityIdentifier("chapterEndSwitch");
  toggle->addTarget(this, [weak](platform::Control& sender, const platform::Event*) {
    if (auto s = weak.lock()) s->chapterSwitchChanged(static_cast<platform::Switch&>(sender));
  }, platform::ValueChanged);
  chapterSwitch_->addSubview(toggle);
  overlay_->addSubview(chapterSwitch_);

  // Centres the labels on the wheels: (205 - 40) / 2 - 15 = 67.5, and half the label height of 30
  // brings the middle to 82.5, half of 165.
  const double labelsY = (kOverlayHeight - kSwitchRowHeight) / 2 - 15;
  overlay_->addSubview(fixedLabel(kIn, platform::Rect(x0 + 20, labelsY, kFixedLabelWidth, kFixedLabelHeight)));
  hoursLabel_ = fixedLabel(kHours, platform::Rect(x0 + 90, labelsY, kFixedLabelWidth, kFixedLabelHeight));
  overlay_->addSubview(hoursLabel_);
  minutesLabel_ = fixedLabel(kMinutes, platform::Rect(x0 + 230, labelsY, kFixedLabelWidth, kFixedLabelHeight));
  overlay_->addSubview(minutesLabel_);
  showUnits();

  auto background = View::make(platform::Rect(0, 0, width, sheetHeight));
  background->setBackgroundColor(platform::Color::secondarySystemBackground());
  background->setAutoresizingMask(platform::FlexibleWidth);
  overlay_->addSubview(background);
  // The order of these two calls matters: the wheels go to the back, then the background goes
  // behind them. Swapped, the background would cover the wheels.
  overlay_->sendSubviewToBack(picker_.get());
  overlay_->sendSubviewToBack(background.get());

  toolBar_ = View::make<platform::Toolbar>(platform::Rect(0, 0, width, kToolbarHeight));
  toolBar_->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleBottomMargin);
  toolBar_->barTintColor = platform::Color::secondarySystemBackground();
  toolBar_->translucent = false;
  auto cancel = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Cancel, [weak](platform::BarButtonItem&) {
    if (auto s = weak.lock()) s->onCancel();
  });
  auto done = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Done, [weak](platform::BarButtonItem&) {
    if (auto s = weak.lock()) s->onDone();
  });
  toolBar_->setItems({cancel, platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::FlexibleSpace), done});
  // The wider item is counted on both sides because the title is centred in the bar. With a bar of
  // 390 and items of 40 and 60, the title gets 390 - 14 - 120 = 256 and clears both.
  const double k = std::max(itemViewWidth(cancel), itemViewWidth(done));
  const platform::Rect barBounds = toolBar_->bounds();
  const double titleWidth = barBounds.width() - kTitleInset - 2 * k;
  titleLabel_ = View::make<platform::Label>(platform::Rect(0, 0, titleWidth, barBounds.height()));
  titleLabel_->setCenter(barBounds.center());
  titleLabel_->setTextAlignment(platform::TextAlignment::Center);
  titleLabel_->setBackgroundColor(platform::Color::clear());
  titleLabel_->setAdjustsFontSizeToFitWidth(true);
  titleLabel_->setFont(platform::Font::systemFont(18, platform::FontWeight::Medium));
  titleLabel_->setTextColor(platform::Color::label());
  titleLabel_->setText(title_);
  toolBar_->addSubview(titleLabel_);

  panel_->addSubview(overlay_);
  panel_->addSubview(toolBar_);
  addSubview(panel_);
  host.addSubview(self);
}

void PLTimePickerView::onCancel() {
  // Calls a copy, so the block stays alive while it runs even if it presents the picker again and
  // so replaces `callbackBlock_`. `seconds_` keeps its earlier value on Cancel.
  if (auto block = callbackBlock_) block(false);
  dismissPicker(true);
}

void PLTimePickerView::onDone() {
  // Written before the callback, which can therefore count on the new value: "1" and "30" give
  // 3600 + 1800 = 5400. The wheels are read even when the chapter switch is on.
  seconds_ = std::stoi(selectedHour_) * 3600 + std::stoi(selectedMinute_) * 60;
  if (auto block = callbackBlock_) block(true);
  dismissPicker(true);
}

void PLTimePickerView::dismissPicker(bool animated) {
  // Held by the completion, so the view survives until the slide has ended, even if its other
  // owners let go of it meanwhile.
  auto self = std::static_pointer_cast<PLTimePickerView>(shared_from_this());
  if (animated && panel_) {
    auto panel = panel_;
    auto backdrop = backdropView_;
    platform::View::animate(
        kAnimationSeconds, 0, platform::AnimationCurve::EaseIn,
        [panel, backdrop] {
          panel->setFrame(panel->frame().offsetBy(0, panel->frame().height()));
          if (backdrop) backdrop->setAlpha(0);
        },
        [self](bool) { self->removeSheet(); });
  } else {
    removeSheet();
  }
  // Done at once and not after the slide, so a rotation during it does not start a second
  // dismissal.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// Resetting the panel also tells `dismissPicker` that there is nothing left to animate.
void PLTimePickerView::removeSheet() {
  if (panel_) panel_->removeFromSuperview();
  if (backdropView_) backdropView_->removeFromSuperview();
  panel_.reset();
  backdropView_.reset();
  removeFromSuperview();
}

// Closes the sheet without calling the callback, so the owner hears neither true nor false.
void PLTimePickerView::handleDeviceOrientation() { dismissPicker(true); }

// Greys out and locks the wheels but leaves the selected strings alone, so switching off again
// brings back the same time.
void PLTimePickerView::chapterSwitchChanged(platform::Switch& toggle) {
  const bool on = toggle.isOn();
  if (picker_) picker_->setUserInteractionEnabled(!on);
  if (grayView_) grayView_->setHidden(!on);
  chapterEnd_ = on;
}

// Must agree with the sizes of `hours_` and `minutes_`, which are filled from the same constants.
std::size_t PLTimePickerView::numberOfRowsInComponent(platform::PickerView&, std::size_t component) {
  return component == 0 ? kHourRows : kMinuteRows;
}

// The two widths, 200 and 120, add up to the column's 320.
double PLTimePickerView::widthForComponent(platform::PickerView&, std::size_t component) {
  return component == 0 ? kHourWidth : kMinuteWidth;
}

std::optional<std::string> PLTimePickerView::titleForRow(platform::PickerView&, std::size_t row, std::size_t component) {
  const auto& strings = component == 0 ? hours_ : minutes_;
  if (row >= strings.size()) return std::nullopt;
  return strings[row];
}

// Makes a new label for each call and ignores the view offered for reuse.
std::shared_ptr<platform::View> PLTimePickerView::viewForRow(platform::PickerView&, std::size_t row,
                                                             std::size_t component, std::shared_ptr<platform::View>) {
  const bool hour = component == 0;
  const auto& strings = hour ? hours_ : minutes_;
  auto label = View::make<platform::Label>(platform::Rect(30, 0, hour ? 90 : 120, 20));
  label->setFont(platform::Font::boldSystemFont(18));
  label->setTextAlignment(platform::TextAlignment::Left);
  label->setBackgroundColor(platform::Color::clear());
  if (row < strings.size()) {
    char text[16];
    // Two digits and two spaces fit well within the 16 bytes, and `snprintf` would cut anything
    // longer. The padding goes before an hour ("  5") and after a minute ("5  ").
    std::snprintf(text, sizeof text, hour ? kHourRowFormat : kMinuteRowFormat, strings[row].c_str());
    label->setText(text);
  }
  return label;
}

void PLTimePickerView::didSelectRow(platform::PickerView&, std::size_t row, std::size_t component) {
  // A row out of range leaves the earlier choice in place.
  if (component == 0 && row < hours_.size()) selectedHour_ = hours_[row];
  else if (component == 1 && row < minutes_.size()) selectedMinute_ = minutes_[row];
  // Refreshed on each turn, as moving to or from "1" changes the word beside the wheel.
  showUnits();
}

}  // namespace app
