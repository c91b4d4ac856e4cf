// The rating prompt: counts uses and significant events per application version in the standard user
// defaults and, once enough days, uses and events have been counted, the last "Remind me later" is old
// enough, the version was neither rated nor declined, no prompt shows and the network is reachable, asks
// the user to rate the application (the store's own review request where the platform has one, else an
// alert whose answer is acted on).
// One shared instance for the run (`sharedInstance`); settings are process-wide class setters. Every
// counter update runs on the prompt's one serial event queue (so no increment is lost); the prompt, the
// answers and the store presentation run on the main thread. Failures are not reported: an unreachable
// network or a missing store class only changes what is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/bundle.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/alert_view.h"
#include "platform/uikit/view_controller.h"

namespace widgets {

class RatingPrompt;

// The user-defaults keys, kept for every version the application had.
inline constexpr const char* kRatingPromptCurrentVersion = "kRatingPromptCurrentVersion";
inline constexpr const char* kRatingPromptFirstUseDate = "kRatingPromptFirstUseDate";
inline constexpr const char* kRatingPromptUseCount = "kRatingPromptUseCount";
inline constexpr const char* kRatingPromptSignificantEventCount = "kRatingPromptSignificantEventCount";
inline constexpr const char* kRatingPromptRatedCurrentVersion = "kRatingPromptRatedCurrentVersion";
inline constexpr const char* kRatingPromptDeclinedToRate = "kRatingPromptDeclinedToRate";
inline constexpr const char* kRatingPromptReminderRequestDate = "kRatingPromptReminderRequestDate";

// Every call is optional; the defaults do nothing (and allow the alert). Called on the main thread.
class RatingPromptDelegate {
 public:
  virtual ~RatingPromptDelegate() = default;
  virtual bool ratingpromptShouldDisplayAlert(RatingPrompt&) { return true; }
  virtual void ratingpromptDidDisplayAlert(RatingPrompt&) {}
  virtual void ratingpromptDidDeclineToRate(RatingPrompt&) {}
  virtual void ratingpromptDidOptToRate(RatingPrompt&) {}
  virtual void ratingpromptDidOptToRemindLater(RatingPrompt&) {}
  virtual void ratingpromptWillPresentModalView(RatingPrompt&, bool /*animated*/) {}
  virtual void ratingpromptDidDismissModalView(RatingPrompt&, bool /*animated*/) {}
};

class RatingPrompt : public std::enable_shared_from_this<RatingPrompt> {
 public:
  // Settings for the run (not persisted).
  static void setAppId(const std::string& appId);
  static void setDaysUntilPrompt(double days);
  static void setUsesUntilPrompt(std::int64_t uses);
  static void setSignificantEventsUntilPrompt(std::int64_t events);
  static void setTimeBeforeReminding(double days);
  static void setDebug(bool debug);
  static void setUsesAnimation(bool animation);
  static void setModalOpen(bool open);
  static void setAlwaysUseMainBundle(bool always);
  static void setStatusBarStyle(std::int64_t style);  // accepted and ignored
  // Host of the store links (the application identifier goes in their path or query).
  static void setStoreHost(const std::string& host);
  // Address of the connectivity probe sent with every network check (its answer is never read). Empty,
  // the default, sends none: nothing depends on its outcome.
  static void setProbeURL(const std::string& url);
  static bool modalOpen();

  static void setDelegate(std::weak_ptr<RatingPromptDelegate> delegate);
  static void setOpenInAppStore(bool open);
  static void setCustomAlertTitle(const std::string& text);
  static void setCustomAlertMessage(const std::string& text);
  static void setCustomAlertCancelButtonTitle(const std::string& text);
  static void setCustomAlertRateButtonTitle(const std::string& text);
  static void setCustomAlertRateLaterButtonTitle(const std::string& text);

  static std::shared_ptr<RatingPrompt> sharedInstance();
  // Drops the shared instance and puts every setting back to its default, as a new process starts
  // (tests, simulated relaunches). Waits for queued counting first.
  static void resetForRelaunch();

  static void appLaunched(bool canPromptForRating = true);
  static void appEnteredForeground(bool canPromptForRating);
  static void userDidSignificantEvent(bool canPromptForRating);
  static void appWillResignActive();
  static void showPrompt();
  static void tryToShowPrompt();
  static void forceShowPrompt(bool displayRateLaterButton);
  static void rateApp();
  static void closeModal();
  static std::shared_ptr<platform::Bundle> bundle();
  static std::shared_ptr<platform::ViewController> getRootViewController();
  static std::shared_ptr<platform::ViewController> iterateSubViewsForViewController(platform::View& view);
  static std::shared_ptr<platform::ViewController> topMostViewController(std::shared_ptr<platform::ViewController> controller);

  RatingPrompt();
  ~RatingPrompt();

  bool openInAppStore() const { return openInAppStore_; }
  // The alert shown: an alert controller, or the older alert view where the platform has no controller.
  std::shared_ptr<platform::AlertController> ratingAlert() const { return ratingAlert_; }
  std::shared_ptr<platform::AlertView> ratingAlertView() const { return ratingAlertView_; }
  std::string alertTitle() const;
  std::string alertMessage() const;
  std::string alertCancelTitle() const;
  std::string alertRateTitle() const;
  std::string alertRateLaterTitle() const;
  const std::shared_ptr<platform::OperationQueue>& eventQueue() const { return eventQueue_; }

  void incrementUseCount();
  void incrementSignificantEventCount();
  void incrementAndRate(bool canPromptForRating);
  void incrementSignificantEventAndRate(bool canPromptForRating);
  bool ratingConditionsHaveBeenMet() const;
  bool ratingAlertIsAppropriate() const;
  bool connectedToNetwork() const;
  bool userHasDeclinedToRate() const;
  bool userHasRatedCurrentVersion() const;
  void showRatingAlert(bool displayRateLaterButton = true);
  void showPromptWithChecks(bool withChecks, bool displayRateLaterButton);
  bool isRatingAlertVisible() const;
  void hideRatingAlert();
  void alertViewDidDismissWithButtonIndex(std::int64_t buttonIndex);
  void productViewControllerDidFinish();

 private:
  void increment(const char* countKey, bool isUse);
  void rateAfterCounting(bool canPromptForRating);

  bool openInAppStore_ = true;
  std::shared_ptr<platform::AlertController> ratingAlert_;
  std::shared_ptr<platform::AlertView> ratingAlertView_;
  std::shared_ptr<platform::AlertViewDelegate> alertViewDelegate_;
  std::optional<std::string> alertTitle_, alertMessage_, alertCancelTitle_, alertRateTitle_, alertRateLaterTitle_;
  std::shared_ptr<platform::OperationQueue> eventQueue_;
  std::shared_ptr<void> sheetDelegate_;
  std::uint64_t resignToken_ = 0;
  // Probes still on their way (a session cancels its tasks when it goes); finished ones are dropped at
  // the next check.
  mutable platform::Mutex probesMutex_;
  mutable std::vector<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>> probes_ PL_GUARDED_BY(probesMutex_);
};

}  // namespace widgets
