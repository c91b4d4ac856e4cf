// The sleep-timer sheet: a bottom panel built in code with two wheels (hours 0–23, minutes 0–59), an
// "at end of chapter" switch that greys the wheels out, and a toolbar with Cancel, the title and Done.
// The caller sets `title` and `seconds`, presents it over a view and reads `seconds` and `chapterEnd`
// inside the completion block, which gets YES for Done and NO for Cancel or a tap on the backdrop. A
// change of device orientation closes the sheet without calling the block. The sheet removes itself.
// Made with View::make (the wheels hold it weakly as their data source and delegate); it serves one
// presentation. Main thread only. Nothing fails: a value of 24 hours or more selects the last row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/controls.h"

namespace app {

inline constexpr char kGreyOutColor[] = "greyOut";

class PLTimePickerView : public platform::View,
                         public platform::PickerViewDataSource,
                         public platform::PickerViewDelegate {
 public:
  using Callback = std::function<void(bool confirmed)>;
  // Where the toolbar's delegate places the bar (the platform's "top" position).
  static constexpr int kBarPositionTop = 3;
  static constexpr double kPanelHeight = 250;
  static constexpr double kToolbarHeight = 45;
  static constexpr double kAnimationSeconds = 0.25;

  PLTimePickerView();
  ~PLTimePickerView() override;

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  std::int32_t seconds() const { return seconds_; }
  void setSeconds(std::int32_t seconds);
  bool chapterEnd() const { return chapterEnd_; }
  void setChapterEnd(bool chapterEnd) { chapterEnd_ = chapterEnd; }

  void presentInView(const std::shared_ptr<platform::View>& host, bool animated, Callback block);
  void onCancel();
  void onDone();
  void dismissPicker(bool animated);
  void handleDeviceOrientation();
  void chapterSwitchChanged(platform::Switch& toggle);
  int positionForBar() const { return kBarPositionTop; }

  // The sheet's parts while it is shown (null before and after).
  const std::shared_ptr<platform::View>& panel() const { return panel_; }
  const std::shared_ptr<platform::View>& backdropView() const { return backdropView_; }
  const std::shared_ptr<platform::View>& overlay() const { return overlay_; }
  const std::shared_ptr<platform::PickerView>& picker() const { return picker_; }
  const std::shared_ptr<platform::View>& chapterSwitch() const { return chapterSwitch_; }
  const std::shared_ptr<platform::Toolbar>& toolBar() const { return toolBar_; }
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::View>& grayView() const { return grayView_; }
  const std::string& selectedHour() const { return selectedHour_; }
  const std::string& selectedMinute() const { return selectedMinute_; }

  // Wheels.
  std::size_t numberOfComponentsInPickerView(platform::PickerView&) override { return 2; }
  std::size_t numberOfRowsInComponent(platform::PickerView&, std::size_t component) override;
  double widthForComponent(platform::PickerView&, std::size_t component) override;
  std::optional<std::string> titleForRow(platform::PickerView&, std::size_t row, std::size_t component) override;
  std::shared_ptr<platform::View> viewForRow(platform::PickerView&, std::size_t row, std::size_t component,
                                             std::shared_ptr<platform::View> reusing) override;
  void didSelectRow(platform::PickerView&, std::size_t row, std::size_t component) override;

 private:
  void buildSheet(platform::View& host);
  void removeSheet();
  // The words beside the wheels agree with what they show: "1 hour", "1 minute".
  void showUnits();

  std::vector<std::string> hours_;
  std::vector<std::string> minutes_;
  std::string selectedHour_;
  std::string selectedMinute_;
  bool chapterEnd_ = false;
  std::int32_t seconds_ = 0;
  std::string title_;
  std::shared_ptr<platform::View> overlay_;
  std::shared_ptr<platform::Label> titleLabel_;
  std::shared_ptr<platform::PickerView> picker_;
  std::shared_ptr<platform::View> chapterSwitch_;
  std::shared_ptr<platform::Toolbar> toolBar_;
  std::shared_ptr<platform::View> panel_;
  std::shared_ptr<platform::View> backdropView_;
  std::shared_ptr<platform::View> grayView_;
  std::shared_ptr<platform::Label> hoursLabel_;
  std::shared_ptr<platform::Label> minutesLabel_;
  Callback callbackBlock_;
};

}  // namespace app
