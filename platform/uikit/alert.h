// Alerts and action sheets, and the activity (share) sheet. An alert shows a title, a message (plain or
// attributed) and one button per action; a tap on an action dismisses the alert and then runs the
// action's handler. Action sheets become popovers on a tablet (anchored where the presenter says, as
// large as what they show) and float over the screen on a phone; alerts float over the presenter without hiding it. The activity
// sheet keeps the items it was given (text, images, links), shows them (a picture, the texts, the
// link) with the activities this desktop can carry out for a link (copy it to the clipboard, open it
// in the browser through the application's URL opener) and Cancel, and reports the chosen activity;
// Escape cancels it.
// Owned by the presenter while shown; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"

namespace platform {

enum class AlertActionStyle { Default, Cancel, Destructive };
enum class AlertControllerStyle { ActionSheet, Alert };

class AlertAction {
 public:
  using Handler = std::function<void(AlertAction&)>;
  static std::shared_ptr<AlertAction> make(std::string title, AlertActionStyle style, Handler handler = {});
  const std::string& title() const { return title_; }
  AlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  void run();

 private:
  std::string title_;
  AlertActionStyle style_ = AlertActionStyle::Default;
  Handler handler_;
  bool enabled_ = true;
};

class AlertController : public ViewController {
 public:
  AlertController(std::string title, std::string message, AlertControllerStyle style);
  static std::shared_ptr<AlertController> make(std::string title, std::string message, AlertControllerStyle style);

  const std::string& alertTitle() const { return alertTitle_; }
  const std::string& message() const { return message_; }
  void setMessage(std::string m) { message_ = std::move(m); TreeChanges::note(); }
  // The "attributedMessage" value screens set to style the message.
  const std::optional<AttributedString>& attributedMessage() const { return attributedMessage_; }
  void setAttributedMessage(std::optional<AttributedString> m) { attributedMessage_ = std::move(m); TreeChanges::note(); }
  AlertControllerStyle preferredStyle() const { return style_; }
  void addAction(std::shared_ptr<AlertAction> action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
  std::shared_ptr<AlertAction> preferredAction;
  // The action that backs out of the alert, whatever its style (null: the Cancel-style one, if any).
  // Escape runs it, and Return never takes it for the default action.
  std::shared_ptr<AlertAction> cancelAction;
  // What Escape runs: cancelAction, else the Cancel-style action; null when the alert has none.
  std::shared_ptr<AlertAction> cancellingAction() const;
  void addTextField(std::function<void(TextField&)> configure = {});
  const std::vector<std::shared_ptr<TextField>>& textFields() const { return textFields_; }

  // A person's tap on the action with this title (the first one); false when there is none or it is off.
  bool tapActionWithTitle(const std::string& title);
  void tapAction(const std::shared_ptr<AlertAction>& action);
  // The button made for an action (after the view loaded).
  std::shared_ptr<Button> buttonForAction(const AlertAction* action);
  // The panel that holds the texts and buttons (null before the view loaded); a click beside an action
  // sheet's panel closes it.
  View* panelView() const { return panel_.get(); }

  void loadView() override;
  void viewDidLayoutSubviews() override;

 private:
  // Places the panel's parts in the view's width; answers the panel's height.
  double layoutPanel();

  std::string alertTitle_;
  std::string message_;
  std::optional<AttributedString> attributedMessage_;
  AlertControllerStyle style_;
  std::vector<std::shared_ptr<AlertAction>> actions_;
  std::vector<std::shared_ptr<TextField>> textFields_;
  std::vector<std::pair<const AlertAction*, std::shared_ptr<Button>>> buttons_;
  std::shared_ptr<View> panel_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<Label> messageLabel_;
  bool tapped_ = false;
};

// Activities of the share sheet, as its completion reports them ("" for Cancel).
inline constexpr char kActivityTypeCopyLink[] = "copyLink";
inline constexpr char kActivityTypeOpenInBrowser[] = "openInBrowser";
inline constexpr char kActivityCopyLinkTitle[] = "Copy Link";
inline constexpr char kActivityOpenInBrowserTitle[] = "Open in Browser";
inline constexpr char kActivityCancelTitle[] = "Cancel";

// The share sheet: shows the items it was given and the activities for its link; `complete` plays the
// person's choice.
class ActivityViewController : public ViewController {
 public:
  using Completion = std::function<void(const std::string& activityType, bool completed)>;
  ActivityViewController(std::vector<Value> activityItems, std::vector<std::string> applicationActivities = {});
  const std::vector<Value>& activityItems() const { return items_; }
  const std::vector<std::string>& applicationActivities() const { return activities_; }
  std::vector<std::string> excludedActivityTypes;
  void setCompletionWithItemsHandler(Completion c) { completion_ = std::move(c); }
  // The person picked an activity (or cancelled with an empty type): the sheet closes, then reports.
  void complete(const std::string& activityType, bool completed);
  // The first item that is an http(s) address: the link the activities act on.
  std::optional<std::string> link() const;
  void loadView() override;
  void viewDidLayoutSubviews() override;

 private:
  void perform(const std::string& activityType);
  // Places the panel's parts in the view's width; answers the panel's height.
  double layoutPanel();

  std::vector<Value> items_;
  std::vector<std::string> activities_;
  Completion completion_;
  bool completed_ = false;
  std::shared_ptr<View> panel_;
  std::shared_ptr<ImageView> picture_;
  std::vector<std::shared_ptr<Label>> texts_;
  std::shared_ptr<Label> linkLabel_;
  std::vector<std::shared_ptr<Button>> buttons_;  // the activities', then Cancel
};

}  // namespace platform
