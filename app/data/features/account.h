// The listener's identity on the catalogue server: an anonymous user registered on first need, tied to
// a Zuderu or Apple account by a token exchange, signed out back to no user; the display name; and the
// launch data that says whether the server holds newer listening history. Sign-in and sign-out are
// announced with "PLLoginNotification".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/features/book_lists.h"
#include "app/data/features/in_flight_gate.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/pending_changes.h"
#include "app/data/wire/catalogue_calls.h"
#include "app/data/wire/request_builder.h"
#include "app/data/wire/identity_store.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/net/http_headers.h"
#include "platform/net/url.h"

namespace platform {
class NotificationCenter;
class UserDefaults;
}  // namespace platform

namespace app {

class HistorySync;
class PLUser;

inline constexpr const char* kPLLoginNotification = "PLLoginNotification";
// In the user information of "PLLoginNotification" after a token exchange the catalogue server refused:
// the error (domain "PelloranLoginDomain", code -1) and the provider ("Zuderu" or "Apple").
inline constexpr const char* kPLLoginErrorKey = "error";
inline constexpr const char* kPLLoginProviderKey = "provider";
inline constexpr const char* kPLLoginProviderZuderu = "Zuderu";
inline constexpr const char* kPLLoginProviderApple = "Apple";
// Posted (object nil, on a global queue) once the launch data and the history of an account just signed
// in are stored: the screens show its favourites, lists and places.
inline constexpr const char* kPLLaunchDataNotification = "PLLaunchDataNotification";
// Posted (object nil, on the thread that met the refusal) when the catalogue server refused the stored
// session and the account could not simply go on with a new one: a signed-in account was signed out
// (user information "signedOut" = YES; its display name goes, the listener's data on the device
// stays), or a session registered anew after a refusal was refused as well before the server had
// accepted any call with it ("signedOut" = NO).
inline constexpr const char* kPLSessionRefusedNotification = "PLSessionRefusedNotification";
inline constexpr const char* kPLSessionRefusedSignedOutKey = "signedOut";
inline constexpr const char* kPelloranLoginDomain = "PelloranLoginDomain";
// The code of the "PelloranLoginDomain" error of a sign-in the server took but the device could not
// store (a read-only or full keychain): the device stays as it was.
inline constexpr int kPelloranLoginNotStoredCode = -2;
// Posted (object nil, any thread) when who the device is could not be read or stored: user information
// "message" says in words what happened and what became of the listener's records. The newest such
// notice also waits for `takeIdentityNotice`, for a screen that was not there to hear it.
inline constexpr const char* kPLIdentityNoticeNotification = "PLIdentityNoticeNotification";
inline constexpr const char* kPLIdentityNoticeMessageKey = "message";

// The user the catalogue requests speak for, the account's side of the answers and the display name
// the lists carry.
class Account final : public RequestUserSource, public ParserAccountSink, public DisplayNameSource {
 public:
  static constexpr const char* kDisplayNameKey = "DISPLAY_NAME";
  // Where older builds marked a name the server had not taken yet; adopted as a pending change.
  static constexpr const char* kDisplayNamePendingKey = "DISPLAY_NAME_PENDING";
  static constexpr const char* kAutoZuderuLoginKey = "AUTO_ZUDERU_LOGIN";
  // The last account signed out (or refused) here while changes of it had not reached the server: the
  // e-mail address or label it showed, and its owner, whose changes wait for it to sign in again here.
  // Told on the screens only; an account is never looked up by it.
  static constexpr const char* kSetAsideNameKey = IdentityStore::kSetAsideNameKey;
  static constexpr const char* kSetAsideOwnerKey = IdentityStore::kSetAsideOwnerKey;
  // The last display name the server took from this device, to show again when it refuses a newer one.
  static constexpr const char* kDisplayNameTakenKey = "DISPLAY_NAME_TAKEN";
  // The name each account signed out here last had (the one the server took from this device, else the
  // one shown), by account: a sign-in of the account shows it again at once, before its launch data
  // brings the server's.
  static constexpr const char* kAccountNamesKey = "DISPLAY_NAME_BY_ACCOUNT";
  // A registration in progress makes later callers wait this long after its start, at most.
  static constexpr double kRegistrationGuardSeconds = 20;

  // `calls` must outlive the account.
  // `pending` keeps the display name until the server has taken it.
  Account(std::shared_ptr<platform::UserDefaults> defaults, IdentityStore identity, const CatalogueCalls& calls,
          std::shared_ptr<HistorySync> history, platform::NotificationCenter& notifications,
          std::shared_ptr<PendingChanges> pending);
  ~Account() override;

  // The stored user, or a newly registered one ("newuser"). Never registers twice at once: a caller
  // that comes while a registration runs waits for it, and after a failed one waits until 20 s have
  // passed since it started before trying again. Nil when no user can be had, or once the process is
  // ending. It may wait on the network: never on the main thread (asserted in debug builds), whose
  // callers hand the work that needs a user to a background queue.
  std::shared_ptr<PLUser> getUser() override;
  // The server refused `session` (user and token). When it is the stored one it is renewed: dropped (a
  // signed-in account is signed out, kPLSessionRefusedNotification tells the listener) and a new
  // anonymous user registered ("newuser", as on a fresh installation); calls refused together for it
  // share that one registration. A refusal of any other session (an older one, replaced meanwhile)
  // changes nothing. Answers whether a call may be sent again with the user `getUser` now gives.
  // A session registered after a refusal and refused before the server accepted any call with it is
  // not renewed again (no loop of registrations); that is told too.
  bool sessionRefused(const CatalogueSession& session) override;
  // Once the server has accepted a renewed session, its later refusal is a new one, renewed again.
  void sessionAccepted(const CatalogueSession& session) override;
  // Stores the user (and the signed-in account when given); does nothing without a user.
  void saveUser(const std::shared_ptr<PLUser>& user, const std::optional<std::string>& accountId) override;
  // The user a launch answer asked for `askedFor` brings: stored only while `askedFor` is still the
  // device's user (with `askedFor` 0, not known, while the device has one).
  void saveAnsweredUser(const std::shared_ptr<PLUser>& user, std::int64_t askedFor) override;
  // Where the launch settings are kept.
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const override { return defaults_; }
  // The signed-in Zuderu e-mail address or Apple label, or nothing.
  std::optional<std::string> signedInUser() const;

  // Exchange an identity token for the server's user on a global queue, then post "PLLoginNotification"
  // there, whatever the outcome (a refused exchange with its error); return at once. `ended`, when
  // given, hears on the main queue whether the account is signed in, as soon as the exchange has ended
  // (the browser's page of the sign-in says so). A sign-in then asks for the launch data and the
  // account's history, and posts kPLLaunchDataNotification; launch data the server did not give (no
  // answer, a busy server) is asked for again with the pending changes' backoff (5 s, doubling, at most
  // 40 s) while that account stays signed in, and the notification follows its answer.
  void sendZuderuToken(std::string token, std::string email, std::function<void(bool signedIn)> ended = nullptr);
  // An Apple account is known by its credential's user identifier (`user`), whatever label it shows
  // (`label`: GID, and the display name when none is set); without one, by the label.
  void sendAppleToken(platform::Data token, std::string label, std::string user = {});
  // What names an account for good, here: the sign-in service and its own identifier for the account
  // (a Zuderu e-mail address, an Apple credential's user identifier).
  static std::string accountKey(std::string_view provider, const std::string& identifier);

  // Back to no user, without the account's display name; favourites, bookmarks and lists on the device
  // stay, and so do the account's changes the server has not taken: they go when it signs in here
  // again, never for another user. Posts "PLLoginNotification" on the calling thread. False when the
  // sign-out could not be stored (a read-only or full keychain): the account stays signed in with its
  // records, and kPLIdentityNoticeNotification says so.
  [[nodiscard]] bool signOut();
  // The newest notice of an identity that could not be read or stored, once; nothing when none waits.
  std::optional<std::string> takeIdentityNotice();
  // The account signed out here whose changes wait for it, and how many; nothing when none wait.
  // (kSetAsideOwnerKey holds its owner, which for an account of an earlier build is its server user.)
  struct SetAside {
    std::string account;
    std::size_t changes = 0;
  };
  std::optional<SetAside> setAsideChanges() const;
  // The server user the device has now (0: none). Any thread.
  std::int64_t currentUid() const override;
  // Whose records and waiting changes are the device user's (Identity::owner; 0: none). Any thread.
  std::int64_t currentOwner() const override;
  // The owner of the user `session` is, when it is the device's now; Identity::kUnknownUser otherwise.
  std::int64_t ownerOfSession(const CatalogueSession& session) const override;
  // What a switch of user still owed the records when the process ended (a hand-over, the account's
  // waiting changes back onto its records, a sign-out's set-aside) is done now. At the open, after the
  // pending changes are loaded and before anything is sent. Main thread.
  void finishSwitch();

  std::string displayName() const override;
  // Keeps the name locally with a new pending change of it, and hands it to the pending changes, which
  // send it ("setnm") in the background until the server has taken the newest name. Returns at once
  // (it only waits for the main context's queue); any thread.
  void updateDisplayName(const std::string& name);
  // The name the server keeps for the device's user, from its launch data: shown on a home that shows
  // none (another home of the account set it); a name this home shows or sends stands.
  void serverDisplayName(const std::string& name, std::int64_t askedFor) override;
  // Sends the name again when the server has not taken it yet. Returns at once.
  void sendPendingDisplayName();
  // A name that an older build marked as not taken by the server becomes a pending change.
  void adoptPendingMark();
  // The pending changes' upload of the name (the change's value). The name the server took is noted.
  PendingChanges::Upload displayNameUpload(const platform::Value& name);
  // The server refused a name for good: the name shown is again the last one it took (none when it
  // took none on this device). Any thread.
  void displayNameRefused();

  // Asks the server for the launch data ("startup"); pulls history when the server's version is newer,
  // then syncs. Blocks the calling thread; one at a time.
  void getLaunchData();
  // No exchange starts any more; waits for one running (with its launch data). Before the calls go.
  void closeExchanges();
  // Callers waiting for a user give up, and later ones do not wait (the owner is going, as at the end of
  // the process): their background work can end. Any thread.
  void stopWaitingForUsers();

 private:
  struct Registration;

  std::shared_ptr<PLUser> storedUser() const;
  // Stores `user` (with `accountId` when given) over the stored identity; answers what was stored.
  // With switching_ held; what the identity still owes the records is the caller's to pay, after.
  Identity storeUserLocked(const PLUser& user, const std::optional<std::string>& accountId);
  // A fresh owner for a new user of the device.
  static std::int64_t newOwner();
  // Stores `next` as the device's identity in one write; notes a change of server user for the history.
  // False when the keychain could not store it (kept in memory for this run all the same).
  [[nodiscard]] bool storeIdentity(const Identity& next);
  // Does what `owed` says the records are owed, each step stored as done once it is (the
  // identity's user is the device's already). Returns the identity as stored after.
  Identity payOwed(Identity owed);
  // The device's user `leaving` (an account) leaves: its records are set
  // aside while it is still the device's, the step noted first so that a process ended before the
  // switch brings them back at the next open.
  // With `onlyIfNoted`, nothing leaves when the note cannot be stored (answers false); otherwise the
  // records leave all the same (the server has dropped the user).
  bool setAsideBeforeSwitch(const Identity& leaving, bool onlyIfNoted);
  // A switch stored `again` (see setAsideBeforeSwitch) but not the next identity: the records come
  // back, and the device is `again`'s user as before.
  void undoSetAside(Identity again);
  // Tells the listener (kPLIdentityNoticeNotification) and keeps the notice for takeIdentityNotice.
  void tellIdentityNotice(const std::string& message);
  std::shared_ptr<PLUser> registerUser();
  // Removes the stored name (the account is gone); its pending change stays with its account.
  void forgetDisplayName();
  // Keeps the name shown with the leaving account, and gives it back when that account signs in here
  // again with no name set.
  void keepNameWithAccount(const std::optional<std::string>& account);
  // The name kept with the account `key` names for good, when none is shown.
  void giveBackAccountsName(const std::string& key);
  // A name an earlier build kept under `label` becomes the account `key`'s, once, and leaves the label.
  void takeOverOlderName(const std::string& key, const std::string& label);
  // Notes the signed-in account going (its owner, the e-mail or label it showed) when changes of it wait.
  void noteSetAside(std::int64_t owner, const std::optional<std::string>& shown);
  // The user-defaults entries a switch of user changes (the name shown, taken and marked, the names kept
  // by account, the set-aside note, the silent sign-in), as they were before it, by key (nil: absent).
  using SwitchNotes = std::vector<std::pair<std::string, platform::Value>>;
  SwitchNotes switchNotes() const;
  // Puts `notes` back, on the disk (a switch that did not land).
  void putBack(const SwitchNotes& notes);
  // Sends a token exchange and stores its user; records the login error when none comes back, or when
  // the device could not store it (`notStored`).
  // `key` names the account for good (accountKey); `accountId` is its e-mail or label (GID).
  bool exchangeIdentity(std::string_view endpoint, std::string_view header, const std::string& token,
                        const std::string& key, const std::string& accountId, bool* notStored);
  // Tells how an exchange ended; after a sign-in, brings the account's launch data and history.
  void exchangeEnded(bool signedIn, const char* provider, const std::function<void(bool)>& ended = nullptr,
                     bool notStored = false);
  // getLaunchData, telling what became of the "startup" call.
  [[nodiscard]] SendOutcome launchData();
  // Asks again, after `seconds`, for the launch data of the signed-in server user `uid`.
  void retryLaunchData(std::int64_t uid, double seconds);

  std::shared_ptr<platform::UserDefaults> defaults_;
  IdentityStore identity_;
  const CatalogueCalls& calls_;
  std::shared_ptr<HistorySync> history_;
  platform::NotificationCenter& notifications_;
  std::shared_ptr<PendingChanges> pending_;
  std::shared_ptr<Registration> registration_;
  std::uint64_t stopWaiting_ = 0;  // the end of the process's cancellation of the waits
  // The exchanges running on global queues.
  std::shared_ptr<InFlightGate> exchanges_ = std::make_shared<InFlightGate>();
  // One launch data at a time: the launch's and a sign-in's would pull the history together.
  std::mutex launchData_;
  // Serialises the switches of the device's user (sign-in, sign-out, a refused account) with the
  // storing of an answer's user.
  std::recursive_mutex switching_;
  platform::Mutex noticeMutex_;
  std::optional<std::string> notice_ PL_GUARDED_BY(noticeMutex_);
  // A failed write of a registered user is told once a run.
  bool toldNotStored_ PL_GUARDED_BY(noticeMutex_) = false;
  // Serialises the handling of refused sessions.
  platform::Mutex refusalMutex_;
  // A refused session was dropped and the next registration is its renewal.
  bool renewalDue_ PL_GUARDED_BY(refusalMutex_) = false;
  // The session registered after a refusal, until the server accepts a call with it.
  std::optional<CatalogueSession> unconfirmedRenewal_ PL_GUARDED_BY(refusalMutex_);
};

}  // namespace app
