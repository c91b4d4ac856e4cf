#include "app/data/features/account.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/features/history_sync.h"
#include "app/data/records/pl_user.h"
#include "app/data/import/answer_numbers.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

CatalogueSession sessionOf(const PLUser& user) { return {user.uid(), user.token()}; }

constexpr const char* kIdentityDamagedNotice =
    "The sign-in saved on this device could not be read (it was damaged, or its key is missing), so the device "
    "no longer knows who was signed in. Starred books, bookmarks, places and lists of that listener were taken "
    "off this device and are sent for no one else; sign in again to get back what the catalogue keeps of the "
    "account.";
constexpr const char* kIdentityDamagedNotYetNotice =
    "The sign-in saved on this device could not be read (it was damaged, or its key is missing), so the device "
    "no longer knows who was signed in. Starred books, bookmarks, places and lists of that listener could not be "
    "taken off this device yet, because its storage cannot be written now; they will be before anyone else uses "
    "the catalogue here, and are sent for no one else.";
constexpr const char* kIdentityUnavailableNotice =
    "The sign-in saved on this device cannot be read now. Nothing is sent to the catalogue in this run, and "
    "your books, bookmarks and lists stay as they are.";
constexpr const char* kIdentityNotStoredNotice =
    "Who you are on the catalogue could not be saved on this device (its storage may be full or read-only). "
    "This run goes on as it is; after a restart the device may start as a new anonymous listener.";
constexpr const char* kSignOutNotStoredNotice =
    "Sign-out could not be saved on this device (its storage may be full or read-only): you are still signed "
    "in, and nothing was changed.";
constexpr const char* kSignInNotStoredText =
    "The sign-in could not be saved on this device (its storage may be full or read-only); nothing was changed.";

}  // namespace

// The registration guard: whether a "newuser" request is in flight and when the last one started.
// Waiters sleep on `changed`, woken when a registration ends or when the clock reaches the end of the
// guard; both come through the mutex, so no wake-up is lost.
struct Account::Registration : std::enable_shared_from_this<Registration> {
  std::mutex mutex;
  std::condition_variable changed;
  bool inProgress = false;
  double lastAttempt = 0;  // whole seconds since 1970; 0 before the first attempt
  // The process is ending: nobody waits for a user any more, and no registration starts.
  bool closing = false;

  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    changed.notify_all();
  }

  // Waits until woken or until `seconds` have passed on `clock`.
  void waitFor(std::unique_lock<std::mutex>& lock, platform::Clock& clock, double seconds) {
    auto deadline = clock.schedule(clock.monotonic() + seconds, [weak = weak_from_this()] {
      if (auto registration = weak.lock()) {
        std::lock_guard wake(registration->mutex);
        registration->changed.notify_all();
      }
    });
    changed.wait(lock);
    clock.cancel(deadline);
  }
};

Account::Account(std::shared_ptr<platform::UserDefaults> defaults, IdentityStore identity, const CatalogueCalls& calls,
                 std::shared_ptr<HistorySync> history, platform::NotificationCenter& notifications,
                 std::shared_ptr<PendingChanges> pending)
    : defaults_(std::move(defaults)),
      identity_(std::move(identity)),
      calls_(calls),
      history_(std::move(history)),
      notifications_(notifications),
      pending_(std::move(pending)),
      registration_(std::make_shared<Registration>()) {
  // At the end of the process a caller waiting here gives up, once the registration it waits for had
  // its moment to end.
  stopWaiting_ = platform::addTerminationCancellation(platform::TerminationCancel::AfterGrace,
                                                      [registration = registration_] { registration->close(); });
}

void Account::stopWaitingForUsers() { registration_->close(); }

Account::~Account() { platform::removeTerminationCancellation(stopWaiting_); }

std::shared_ptr<PLUser> Account::storedUser() const {
  const Identity identity = identity_.identity();
  if (identity.uid == 0) return nullptr;
  auto user = std::make_shared<PLUser>();
  user->setUid(identity.uid);
  user->setToken(identity.token);
  return user;
}

bool Account::storeIdentity(const Identity& next) {
  const Identity previous = identity_.identity();
  // A failed write keeps the identity in memory for this run; the file keeps the earlier one whole.
  const bool stored = identity_.store(next);
  // The history version is the server user's: another user's history starts from its beginning.
  if (next.uid != previous.uid || next.owner != previous.owner) history_->userChanged();
  return stored;
}

std::int64_t Account::newOwner() {
  // Below kUnknownUser: never a server user (those are positive), never a sentinel.
  std::random_device random;
  std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  bits &= (std::uint64_t{1} << 62) - 1;
  return -2 - static_cast<std::int64_t>(bits);
}

void Account::tellIdentityNotice(const std::string& message) {
  {
    platform::MutexLock lock(noticeMutex_);
    notice_ = message;
  }
  services::DZVadizeridar::vadizeridar()->log(message);
  notifications_.post(kPLIdentityNoticeNotification, {}, {{kPLIdentityNoticeMessageKey, message}});
}

std::optional<std::string> Account::takeIdentityNotice() {
  platform::MutexLock lock(noticeMutex_);
  return std::exchange(notice_, std::nullopt);
}

Identity Account::payOwed(Identity owed) {
  // A step the store did not take stays owed, with those after it: done again at the next open.
  if (owed.leaving != 0) {
    if (!history_->accountSignedOut(owed.leaving)) return owed;
    owed.leaving = 0;
    static_cast<void>(identity_.store(owed));
  }
  if (owed.uid == 0) return owed;  // a hand-over waits for the next registration
  if (owed.handOverFrom != 0) {
    // Done again after a kill, it has the same end: the records' copies and the waiting changes of the
    // anonymous user become the account's, merged with what it has already.
    if (owed.adopt && !history_->anonymousSignedIn(owed.handOverFrom, owed.owner)) return owed;
    pending_->handOver(owed.handOverFrom, owed.owner);
    owed.handOverFrom = 0;
    owed.adopt = false;
    static_cast<void>(identity_.store(owed));
  }
  if (owed.bringBack) {
    // What the device had no user for becomes the account's, and the account's waiting changes are laid
    // over the records (the newer of two of one record shows).
    pending_->takeInUnowned(owed.owner);
    if (!history_->accountSignedIn(owed.owner)) return owed;
    owed.bringBack = false;
    static_cast<void>(identity_.store(owed));
  }
  return owed;
}

bool Account::setAsideBeforeSwitch(const Identity& leaving, bool onlyIfNoted) {
  // Should the process end before the switch is stored, the account is the device's again at the next
  // open, and its records come back then (its history from its start).
  Identity again = leaving;
  again.bringBack = true;
  if (onlyIfNoted) {
    if (!identity_.storeSwitch(again)) return false;
  } else {
    static_cast<void>(identity_.store(again));
  }
  const platform::Value earlierOwner = defaults_->objectForKey(kSetAsideOwnerKey);
  const platform::Value earlierName = defaults_->objectForKey(kSetAsideNameKey);
  noteSetAside(leaving.owner, leaving.account);
  if (history_->accountSignedOut(leaving.owner)) return true;
  // The store did not take the set-aside (its records are as they were): the device is `leaving`'s
  // user as before, in the keychain too when it takes it (else the next open brings back what is there),
  // and the note is the one before it (an earlier account's whose changes still wait).
  defaults_->setObject(earlierOwner, kSetAsideOwnerKey);
  defaults_->setObject(earlierName, kSetAsideNameKey);
  if (onlyIfNoted) {
    static_cast<void>(identity_.storeSwitch(leaving));
  } else {
    static_cast<void>(identity_.store(leaving));
  }
  return false;
}

void Account::undoSetAside(Identity again) {
  // As the next open after a kill would: the account's records and waiting changes come back, and so
  // does what the server holds of them, which the screens showed before the step.
  history_->userChanged();
  static_cast<void>(history_->accountSignOutUndone(again.owner));
  static_cast<void>(payOwed(std::move(again)));
  if (defaults_->integerForKey(kSetAsideOwnerKey) == identity_.identity().owner) {
    defaults_->removeObjectForKey(kSetAsideOwnerKey);
    defaults_->removeObjectForKey(kSetAsideNameKey);
  }
}

Account::SwitchNotes Account::switchNotes() const {
  SwitchNotes notes;
  for (const char* key : {kDisplayNameKey, kDisplayNameTakenKey, kDisplayNamePendingKey, kAccountNamesKey,
                          kSetAsideOwnerKey, kSetAsideNameKey, kAutoZuderuLoginKey}) {
    notes.emplace_back(key, defaults_->objectForKey(key));
  }
  return notes;
}

void Account::putBack(const SwitchNotes& notes) {
  for (const auto& [key, value] : notes) defaults_->setObject(value, key);
  // Written now: the next open finds the device as it was before the step.
  static_cast<void>(defaults_->synchronize());
}

void Account::finishSwitch() {
  // Told once the records are where the notice says.
  const bool damaged = identity_.foundDamaged();
  const bool unavailable = identity_.unavailable();
  if (damaged) {
    // The name was the lost listener's: the next one would take it along to its account. Written before
    // any user is registered.
    forgetDisplayName();
    static_cast<void>(defaults_->synchronize());
  }
  if (identity_.identity().owesRecords()) {
    pending_->exclusively([&] {
      std::lock_guard switching(switching_);
      const Identity stored = identity_.identity();
      // Its history comes again from its start: the sync state may be the user's before the switch.
      if (stored.bringBack || stored.handOverFrom != 0) history_->userChanged();
      static_cast<void>(payOwed(stored));
    });
  }
  // A switch whose names were written but whose identity was not (the process ended in between) left the
  // account signed in: the name it had comes back as it would at its sign-in.
  if (const Identity now = identity_.identity(); now.account && displayName().empty()) {
    giveBackAccountsName(*now.key());
  }
  // Said as it is: records the store could not take off yet leave at a later open, before any user.
  if (damaged) {
    tellIdentityNotice(identity_.identity().leaving != 0 ? kIdentityDamagedNotYetNotice : kIdentityDamagedNotice);
  }
  if (unavailable) tellIdentityNotice(kIdentityUnavailableNotice);
}

std::shared_ptr<PLUser> Account::getUser() {
  // Even with a user stored: the same call waits for a registration after a sign-out.
  platform::assertMayBlock("Account::getUser");
  if (auto user = storedUser()) return user;
  // A keychain that cannot be read is not a device without a user: none is registered over it.
  if (identity_.unavailable()) return nullptr;
  // Nor while the last user's records are still on the device: they leave first (at the next open).
  if (identity_.identity().leaving != 0) return nullptr;
  {
    std::unique_lock lock(registration_->mutex);
    for (;;) {
      if (auto user = storedUser()) return user;
      if (registration_->closing) return nullptr;
      if (registration_->inProgress) {
        registration_->changed.wait(lock);
        continue;
      }
      auto clock = platform::Clock::current();
      double remaining = registration_->lastAttempt + kRegistrationGuardSeconds - clock->now();
      if (registration_->lastAttempt == 0 || remaining <= 0) {
        registration_->inProgress = true;
        registration_->lastAttempt = std::floor(clock->now());
        break;
      }
      registration_->waitFor(lock, *clock, remaining);
    }
  }
  // However the registration ends, the waiters look again.
  struct Finish {
    Registration& registration;
    ~Finish() {
      std::lock_guard lock(registration.mutex);
      registration.inProgress = false;
      registration.changed.notify_all();
    }
  } finish{*registration_};
  return registerUser();
}

std::shared_ptr<PLUser> Account::registerUser() {
  auto user = calls_.get(endpoints::newuser.name, {}, {}).objectAs<PLUser>();
  if (user) {
    platform::MutexLock lock(refusalMutex_);
    // Marked before it is stored: no call carries it, and so none is accepted, before the mark is set.
    if (renewalDue_) unconfirmedRenewal_ = sessionOf(*user);
    renewalDue_ = false;
  }
  saveUser(user, std::nullopt);
  return user;
}

void Account::saveUser(const std::shared_ptr<PLUser>& user, const std::optional<std::string>& accountId) {
  if (!user) return;
  Identity next;
  {
    std::lock_guard switching(switching_);
    next = storeUserLocked(*user, accountId);
  }
  // A hand-over that waited for this user (the one after a refused anonymous user) is done now, outside
  // the lock: it waits for the main context's queue, where every switch takes the lock after it.
  if (next.handOverFrom != 0) static_cast<void>(payOwed(next));
}

Identity Account::storeUserLocked(const PLUser& user, const std::optional<std::string>& accountId) {
  // The user, its token and its account in one write; without an account given, the stored one's
  // stays (an answer's fresh token for the same user), and so does what is still owed to the records.
  Identity next = identity_.identity();
  // Another server user than the stored one (a registration) is a new owner: a number the server hands
  // out again never makes an earlier user's records its own.
  if (user.uid() != next.uid || next.owner == 0) next.owner = newOwner();
  next.uid = user.uid();
  next.token = user.token().value_or("0");
  if (accountId) {
    next.account = accountId;
    next.accountKey.reset();  // no sign-in service said more than this name
    next.owners[*accountId] = next.owner;
  }
  if (!storeIdentity(next)) {
    bool tell = false;
    {
      platform::MutexLock lock(noticeMutex_);
      tell = !std::exchange(toldNotStored_, true);
    }
    if (tell) tellIdentityNotice(kIdentityNotStoredNotice);
  }
  return next;
}

void Account::saveAnsweredUser(const std::shared_ptr<PLUser>& user, std::int64_t askedFor) {
  if (!user) return;
  Identity next;
  {
    // Checked and stored in one step with the sign-outs: an answer asked for an account that has gone
    // since never makes it the device's again.
    std::lock_guard switching(switching_);
    // `askedFor` is the owner the answer was asked for.
    if (askedFor != 0 ? currentOwner() != askedFor : currentUid() == 0) return;
    next = storeUserLocked(*user, std::nullopt);
  }
  // Outside the lock, as in saveUser: a switch holds the main context's queue and waits for the lock.
  if (next.handOverFrom != 0) static_cast<void>(payOwed(next));
}

bool Account::sessionRefused(const CatalogueSession& refused) {
  enum class Outcome { Stale, Dropped, SignedOut, RefusedAgain } outcome = Outcome::Stale;
  // The switch runs where the uploads read their records: none reads the account's records after they
  // were set aside while it still speaks for the device, nor the next user's before.
  pending_->exclusively([&] {
    std::lock_guard switching(switching_);
    // Decided and dropped in one step: calls refused at the same time for one session drop it once, and
    // the later ones find it replaced.
    platform::MutexLock lock(refusalMutex_);
    const auto current = storedUser();
    if (current && sessionOf(*current) == refused) {
      if (unconfirmedRenewal_ == refused) {
        outcome = Outcome::RefusedAgain;
      } else {
        const Identity leaving = identity_.identity();
        outcome = leaving.account ? Outcome::SignedOut : Outcome::Dropped;
        Identity next;
        next.owners = leaving.owners;
        if (outcome == Outcome::Dropped) {
          // An anonymous user the server forgot: its records and waiting changes go to the one registered
          // next, the same listener, and are sent again under it (the server holds nothing of them now).
          next.handOverFrom = leaving.owner;
          next.adopt = true;
        } else {
          // Signing out as the listener would: no silent sign-in brings the refused account back, and its
          // name goes with it. Its changes wait for it, and its records leave while it is still the
          // device's user.
          // Not taken by the store, the set-aside stays owed: done at the next open, before any user.
          if (!setAsideBeforeSwitch(leaving, false)) next.leaving = leaving.owner;
          keepNameWithAccount(leaving.key());
          forgetDisplayName();
          defaults_->setBool(false, kAutoZuderuLoginKey);
          // On the disk before the switch: the next user never starts with this account's name.
          static_cast<void>(defaults_->synchronize());
        }
        // The server has dropped it: a write that fails keeps the switch for this run, and the next open
        // meets the refusal again.
        static_cast<void>(storeIdentity(next));
        renewalDue_ = true;
      }
    }
  });
  // Told outside the lock: observers may hand the news to the main thread and wait for it.
  switch (outcome) {
    case Outcome::RefusedAgain:
      notifications_.post(kPLSessionRefusedNotification, {}, {{kPLSessionRefusedSignedOutKey, false}});
      return false;
    case Outcome::SignedOut:
      notifications_.post(kPLLoginNotification);
      notifications_.post(kPLSessionRefusedNotification, {}, {{kPLSessionRefusedSignedOutKey, true}});
      break;
    case Outcome::Dropped:
    case Outcome::Stale:
      break;
  }
  // The renewed user, or for a stale refusal the stored one (after the renewal another call started,
  // when one runs). While an anonymous user is renewed, none of its changes goes under the new one
  // before they are handed over.
  std::optional<PendingChanges::Hold> hold;
  if (outcome == Outcome::Dropped) hold.emplace(*pending_);
  // An anonymous user the server forgot is followed by the new one: the device is that user now, and
  // its changes go under it, handed over as the registration stores it (the hand-over is noted with
  // the identity, so a process ended before it does it at the next open or registration).
  auto user = getUser();
  return user && sessionOf(*user) != refused;
}

void Account::sessionAccepted(const CatalogueSession& session) {
  platform::MutexLock lock(refusalMutex_);
  if (unconfirmedRenewal_ == session) unconfirmedRenewal_.reset();
}

std::optional<std::string> Account::signedInUser() const { return identity_.identity().account; }

std::string Account::accountKey(std::string_view provider, const std::string& identifier) {
  return std::string(provider) + ":" + identifier;
}

bool Account::exchangeIdentity(std::string_view endpoint, std::string_view header, const std::string& token,
                               const std::string& key, const std::string& accountId, bool* notStored) {
  platform::HTTPHeaders headers;
  headers.set(header, token);
  const std::int64_t before = currentUid();
  const std::int64_t ownerBefore = currentOwner();
  const bool anonymous = !identity_.identity().account;
  // Nothing goes during the exchange: a change of no one's would go under an anonymous user registered
  // for the exchange, and the anonymous user's under the user that is about to be replaced.
  PendingChanges::Hold hold(*pending_);
  auto user = calls_.get(endpoint, {}, headers).objectAs<PLUser>();
  if (!user) {
    services::DZVadizeridar::vadizeridar()->recordError(platform::Error(kPelloranLoginDomain, -1));
    return false;
  }
  // The anonymous user the exchange went as: the one the device had, or one registered for it.
  const std::int64_t asked = before != 0 ? before : currentUid();
  const std::int64_t askedOwner = before != 0 ? ownerBefore : currentOwner();
  // Another account's records leave before this one's come back, and before any of them goes; the
  // switch runs where the uploads read their records.
  bool stored = true;
  pending_->exclusively([&] {
    std::lock_guard switching(switching_);
    const Identity leaving = identity_.identity();
    // Whose records the account's are: the owner it had here (found by what names it for good, whatever
    // label it shows or number the server gives it now; else by the name an earlier build kept it under,
    // its e-mail or label, the previous version's set-aside account included, taken over once), else the
    // device's user's when the server says the account is that user, else a new one.
    std::int64_t owner = 0;
    bool olderName = false;
    if (auto known = leaving.owners.find(key); known != leaving.owners.end()) {
      owner = known->second;
    } else if (auto older = leaving.owners.find(accountId); older != leaving.owners.end()) {
      owner = older->second;
      olderName = true;
    } else if (leaving.uid != 0 && leaving.uid == user->uid() && leaving.owner != 0) {
      owner = leaving.owner;
    } else {
      owner = newOwner();
    }
    const bool setAside = !anonymous && leaving.uid != 0 && leaving.owner != owner;
    const SwitchNotes notesBefore = switchNotes();
    // Nothing leaves that the keychain could not note.
    if (setAside && !setAsideBeforeSwitch(leaving, true)) {
      stored = false;
      return;
    }
    // The leaving account's name goes with it, as at its sign-out, before this account's comes back:
    // left here, this account would show it and post its lists under it. A name an earlier build kept
    // under this account's label becomes this account's, once. Both are on the disk before the switch
    // is: a process ended in between is still the leaving account, whose name the next open gives back.
    if (setAside) {
      keepNameWithAccount(leaving.key());
      forgetDisplayName();
    }
    takeOverOlderName(key, accountId);
    // The switch is one write: the account's user, token and name, with what the records are owed
    // after it. Done then, step by step, each noted as done; a process ended before they all are does
    // the rest at the next open.
    Identity next;
    next.uid = user->uid();
    next.token = user->token().value_or("0");
    next.account = accountId;
    next.accountKey = key;
    next.owner = owner;
    next.owners = leaving.owners;
    if (olderName) next.owners.erase(accountId);
    next.owners[key] = owner;
    if (anonymous && asked != 0 && askedOwner != 0 && askedOwner != owner) {
      // What the anonymous user posted stays that user's on the server: the device's records of it
      // go to the account anew. Its waiting changes were the listener's, who is this account now.
      next.handOverFrom = askedOwner;
      // Records the server holds under the account's own server user already are not sent again.
      next.adopt = before != 0 && asked != user->uid();
    }
    // So are those made while the device had no user. Both become one with the account's own changes
    // set aside at its sign-out (the newer last) before these come back onto the records: an older
    // set-aside star is not laid over a newer unstar.
    next.bringBack = true;
    // Not stored, the sign-in did not happen here: the device stays who it was, its records and names
    // with it.
    if (!defaults_->synchronize() || !identity_.storeSwitch(next)) {
      if (setAside) undoSetAside(identity_.identity());
      putBack(notesBefore);
      stored = false;
      return;
    }
    if (next.uid != leaving.uid || next.owner != leaving.owner) history_->userChanged();
    static_cast<void>(payOwed(next));
  });
  if (!stored) {
    services::DZVadizeridar::vadizeridar()->recordError(
        platform::Error(kPelloranLoginDomain, kPelloranLoginNotStoredCode,
                        {{platform::NSLocalizedDescriptionKey, kSignInNotStoredText}}));
    if (notStored) *notStored = true;
    return false;
  }
  giveBackAccountsName(key);
  if (defaults_->integerForKey(kSetAsideOwnerKey) == currentOwner()) {
    defaults_->removeObjectForKey(kSetAsideOwnerKey);
    defaults_->removeObjectForKey(kSetAsideNameKey);
  }
  pending_->sendPending();
  return true;
}

void Account::sendZuderuToken(std::string token, std::string email, std::function<void(bool)> ended) {
  platform::DispatchQueue::global()->async(
      [this, gate = exchanges_, token = std::move(token), email = std::move(email), ended = std::move(ended)] {
        if (!gate->enter()) return;
        InFlightGate::Leave leave{*gate};
        bool notStored = false;
        const bool signedIn = exchangeIdentity(endpoints::updatev3gid.name, endpoints::updatev3gid.extraHeader, token,
                                               accountKey(kPLLoginProviderZuderu, email), email, &notStored);
        exchangeEnded(signedIn, kPLLoginProviderZuderu, ended, notStored);
      });
}

void Account::sendAppleToken(platform::Data token, std::string label, std::string user) {
  platform::DispatchQueue::global()->async([this, gate = exchanges_, token = std::move(token),
                                            label = std::move(label), user = std::move(user)] {
    if (!gate->enter()) return;
    InFlightGate::Leave leave{*gate};
    std::string text(token.begin(), token.end());
    bool notStored = false;
    // A credential names its account for good by its user identifier; the label is only shown.
    const bool signedIn = exchangeIdentity(endpoints::updateaid.name, endpoints::updateaid.extraHeader, text,
                                           accountKey(kPLLoginProviderApple, user.empty() ? label : user), label,
                                           &notStored);
    if (signedIn && displayName().empty()) updateDisplayName(label);
    exchangeEnded(signedIn, kPLLoginProviderApple, nullptr, notStored);
  });
}

void Account::exchangeEnded(bool signedIn, const char* provider, const std::function<void(bool)>& ended,
                            bool notStored) {
  // Told before the launch data: the sign-in itself is over.
  if (ended) platform::DispatchQueue::main()->async([ended, signedIn] { ended(signedIn); });
  if (!signedIn) {
    // The provider's Allow came, but the catalogue refused the token: the card says so.
    const platform::Error error = notStored ? platform::Error(kPelloranLoginDomain, kPelloranLoginNotStoredCode,
                                                             {{platform::NSLocalizedDescriptionKey, kSignInNotStoredText}})
                                           : platform::Error(kPelloranLoginDomain, -1);
    notifications_.post(kPLLoginNotification, {},
                        {{kPLLoginErrorKey, platform::Value(error)}, {kPLLoginProviderKey, provider}});
    return;
  }
  notifications_.post(kPLLoginNotification);
  // The account's favourites, lists and history, now rather than at the next launch; asked again while
  // the server does not give them.
  const SendOutcome outcome = launchData();
  if (!outcome.taken() && outcome.kind() != SendOutcome::Kind::Refused) {
    retryLaunchData(currentUid(), PendingChanges::kFirstRetrySeconds);
  }
  notifications_.post(kPLLaunchDataNotification);
}

void Account::retryLaunchData(std::int64_t uid, double seconds) {
  platform::DispatchQueue::global()->after(seconds, [this, gate = exchanges_, uid, seconds] {
    if (!gate->enter()) return;
    InFlightGate::Leave leave{*gate};
    // Only for the account it was asked for: a sign-out or another sign-in since asks for its own.
    if (uid == 0 || currentUid() != uid || !signedInUser()) return;
    const SendOutcome outcome = launchData();
    if (outcome.taken()) {
      notifications_.post(kPLLaunchDataNotification);
    } else if (outcome.kind() != SendOutcome::Kind::Refused) {
      retryLaunchData(uid, std::min(seconds * 2, PendingChanges::kLongestRetrySeconds));
    }
  });
}

void Account::closeExchanges() { exchanges_->closeAndWait(); }

bool Account::signOut() {
  // The records leave while the account is still the device's user, and the user goes in the same step
  // on the queue where the uploads read their records: an upload of the account's reads them before
  // (and is then refused its request for another user) or not at all, never emptied under its user.
  bool stored = true;
  pending_->exclusively([&] {
    std::lock_guard switching(switching_);
    const Identity leaving = identity_.identity();
    const bool setAside = leaving.account.has_value();
    const SwitchNotes notesBefore = switchNotes();
    // Nothing leaves that the keychain could not note; not stored, the sign-out did not happen.
    if (setAside && !setAsideBeforeSwitch(leaving, true)) {
      stored = false;
      return;
    }
    // The name is the account's: left here, the next account would post its lists under it (and an Apple
    // sign-in would keep it instead of taking its own label). A name not sent yet waits with its account;
    // the one shown is kept with it too. On the disk before the switch is, so that a process ended at any
    // moment leaves the name either with the account still signed in or kept with it, never shown to the
    // next user.
    keepNameWithAccount(leaving.key());
    forgetDisplayName();
    // No silent sign-in brings the account back at the next launch.
    defaults_->setBool(false, kAutoZuderuLoginKey);
    // The owners of the accounts signed in here stay: each one's records are its own when it comes back.
    Identity none;
    none.owners = leaving.owners;
    if (!defaults_->synchronize() || !identity_.storeSwitch(none)) {
      if (setAside) undoSetAside(identity_.identity());
      putBack(notesBefore);
      stored = false;
    }
  });
  if (!stored) {
    tellIdentityNotice(kSignOutNotStoredNotice);
    notifications_.post(kPLLoginNotification);
    return false;
  }
  {
    // The next registration starts a new user, not the renewal of a refused one.
    platform::MutexLock lock(refusalMutex_);
    renewalDue_ = false;
  }
  history_->userChanged();
  notifications_.post(kPLLoginNotification);
  return true;
}

void Account::noteSetAside(std::int64_t owner, const std::optional<std::string>& shown) {
  if (owner == 0 || !shown || pending_->pendingCountFor(owner) == 0) return;
  defaults_->setInteger(owner, kSetAsideOwnerKey);
  defaults_->setObject(*shown, kSetAsideNameKey);
}

std::optional<Account::SetAside> Account::setAsideChanges() const {
  const std::int64_t owner = defaults_->integerForKey(kSetAsideOwnerKey);
  auto account = defaults_->stringForKey(kSetAsideNameKey);
  if (owner == 0 || !account || owner == currentOwner()) return std::nullopt;
  const std::size_t changes = pending_->pendingCountFor(owner);
  if (changes == 0) return std::nullopt;
  return SetAside{*account, changes};
}

std::int64_t Account::currentUid() const { return identity_.identity().uid; }

std::int64_t Account::currentOwner() const { return identity_.identity().owner; }

std::int64_t Account::ownerOfSession(const CatalogueSession& session) const {
  const Identity identity = identity_.identity();
  // A session of another user (one the device had before, whatever its number) is nobody's here now.
  if (identity.uid == 0 || session.uid != identity.uid || session.token.value_or("0") != identity.token) {
    return Identity::kUnknownUser;
  }
  return identity.owner;
}

// The name stays with its pending change, which goes only under its own account.
void Account::forgetDisplayName() {
  defaults_->removeObjectForKey(kDisplayNameKey);
  defaults_->removeObjectForKey(kDisplayNameTakenKey);
  defaults_->removeObjectForKey(kDisplayNamePendingKey);
}

void Account::keepNameWithAccount(const std::optional<std::string>& account) {
  if (!account) return;
  const auto name = defaults_->stringForKey(kDisplayNameTakenKey).value_or(displayName());
  platform::Value kept = defaults_->objectForKey(kAccountNamesKey);
  platform::Dictionary names = kept.isDictionary() ? kept.asDictionary() : platform::Dictionary{};
  if (name.empty()) {
    names.remove(*account);
  } else {
    names.set(*account, name);
  }
  defaults_->setObject(platform::Value(std::move(names)), kAccountNamesKey);
}

void Account::takeOverOlderName(const std::string& key, const std::string& label) {
  if (key == label) return;
  const platform::Value kept = defaults_->objectForKey(kAccountNamesKey);
  if (!kept.isDictionary() || !kept.asDictionary().find(label)) return;
  // Kept by an earlier build under the e-mail or label: the first account that shows it takes it, and it
  // leaves the label, so no later account that shows the same label finds it.
  platform::Dictionary names = kept.asDictionary();
  if (!names.find(key)) names.set(key, *names.find(label));
  names.remove(label);
  defaults_->setObject(platform::Value(std::move(names)), kAccountNamesKey);
}

void Account::giveBackAccountsName(const std::string& key) {
  // A name of the account waiting for the server (laid back with its changes) stands.
  if (!displayName().empty()) return;
  const platform::Value kept = defaults_->objectForKey(kAccountNamesKey);
  if (!kept.isDictionary()) return;
  const platform::Value* name = kept.asDictionary().find(key);
  if (!name || !name->isString() || name->stringValue().empty()) return;
  // The name the server took from this device: shown, and what a refused later name falls back to.
  defaults_->setObject(name->stringValue(), kDisplayNameKey);
  defaults_->setObject(name->stringValue(), kDisplayNameTakenKey);
}

std::string Account::displayName() const { return defaults_->stringForKey(kDisplayNameKey).value_or(""); }

void Account::updateDisplayName(const std::string& name) {
  defaults_->setObject(name, kDisplayNameKey);
  pending_->recordAndSave(PendingKind::displayName, "", name);
  pending_->send(PendingKind::displayName, "");
}

void Account::serverDisplayName(const std::string& name, std::int64_t askedFor) {
  std::lock_guard switching(switching_);
  // Only for the user it was asked for, while that user is still the device's.
  if (askedFor != 0 && currentOwner() != askedFor) return;
  // A name this home shows (its own, or one it handed the account at the sign-in) stands: the answer
  // may have been asked before this home's name reached the server. (The parser leaves out a name
  // changed since the answer was asked.)
  if (!displayName().empty()) return;
  defaults_->setObject(name, kDisplayNameKey);
  defaults_->setObject(name, kDisplayNameTakenKey);
}

void Account::sendPendingDisplayName() { pending_->send(PendingKind::displayName, ""); }

void Account::adoptPendingMark() {
  if (defaults_->objectForKey(kDisplayNamePendingKey).isNil()) return;
  const bool marked = defaults_->boolForKey(kDisplayNamePendingKey);
  // A mark left without a name (the name was removed meanwhile) goes without a call.
  if (auto name = defaults_->stringForKey(kDisplayNameKey); marked && name) {
    pending_->recordAndSave(PendingKind::displayName, "", *name);
  }
  defaults_->removeObjectForKey(kDisplayNamePendingKey);
}

PendingChanges::Upload Account::displayNameUpload(const platform::Value& name) {
  if (!name.isString()) return nullptr;
  return [this, name = name.asString(), owner = currentOwner()](PendingChanges::Done done) {
    const SendOutcome outcome = calls_.sendChange(endpoints::setnm.name, {{"nm", name}});
    // Noted as the device's only while the account it went for still is: an answer that comes after a
    // sign-out would leave the signed-out account's name for the next user's refusals to show.
    if (outcome.taken()) {
      std::lock_guard switching(switching_);
      if (currentOwner() == owner) defaults_->setObject(name, kDisplayNameTakenKey);
    }
    done(outcome);
  };
}

void Account::displayNameRefused() {
  // A newer name waits: it stands.
  if (pending_->isPending(PendingKind::displayName, "")) return;
  if (auto taken = defaults_->stringForKey(kDisplayNameTakenKey)) {
    defaults_->setObject(*taken, kDisplayNameKey);
  } else {
    defaults_->removeObjectForKey(kDisplayNameKey);
  }
}

void Account::getLaunchData() { static_cast<void>(launchData()); }

SendOutcome Account::launchData() {
  std::lock_guard serial(launchData_);
  std::string country = platform::DeviceInfo::current().countryCode;
  std::vector<platform::URLQueryItem> params{
      {"country", country.empty() ? std::nullopt : std::optional<std::string>(country)}};
  // The server's version is checked before any conversion: a value beyond 64 bits or a fraction is
  // refused as if the answer had none.
  SendOutcome outcome(false);
  const platform::Value answered = calls_.getWithOutcome(endpoints::startup.name, std::move(params), &outcome);
  const std::optional<std::int64_t> serverVersion =
      answered.isString() ? answer_numbers::identifier(answered) : answer_numbers::integer(answered);
  if (serverVersion) {
    std::int64_t localVersion = history_->getHistoryVersion();
    if (*serverVersion > localVersion) {
      history_->pullHistory(localVersion, *serverVersion);
    }
  }
  history_->syncBooks();
  return outcome;
}

}  // namespace app
