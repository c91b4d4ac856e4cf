#include "app/data/controller/books_data_controller.h"

#include "app/data/controller/src/controller_handle.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/data/features/account_records.h"
#include "app/data/features/history_sync.h"
#include "app/data/wire/installation_ids.h"
#include "app/data/import/answer_numbers.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/import/pl_parser.h"
#include "platform/dispatch/queue.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_user.h"
#include "app/data/features/startup_tasks.h"
#include "app/data/features/store_migrations.h"
#include "platform/coredata/context.h"
#include "platform/coredata/coordinator.h"
#include "platform/defaults/user_defaults.h"
#include "platform/net/url_error.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kInstanceIdError = "Error retrieving DideZidi instance ID: %@";
constexpr const char* kBundleVersionKey = "CFBundleVersion";

// The history as the account's launch step sees it, with the changes the server has not taken yet
// (lists, bookmarks, favourites, the display name) going along with the launch's sync, as they do with
// every other sync. `sendPending` must stay callable as long as this.
class SyncWithPendingChanges : public HistorySync {
 public:
  SyncWithPendingChanges(std::shared_ptr<HistorySync> history, std::function<void()> sendPending,
                         std::shared_ptr<AccountRecords> records, platform::NotificationCenter& notifications)
      : history_(std::move(history)),
        sendPending_(std::move(sendPending)),
        records_(std::move(records)),
        notifications_(notifications) {}

  std::int64_t getHistoryVersion() override { return history_->getHistoryVersion(); }
  void setHistoryVersion(std::int64_t version) override { history_->setHistoryVersion(version); }
  void getHistoryFromVersion(std::int64_t version) override { history_->getHistoryFromVersion(version); }
  void pullHistory(std::int64_t version, std::int64_t serverVersion) override {
    history_->pullHistory(version, serverVersion);
  }
  void syncBooks() override {
    history_->syncBooks();
    sendPending_();
  }
  void userChanged() override { history_->userChanged(); }
  bool accountSignedOut(std::int64_t uid) override {
    // The main thread's holders of the account's listening write it into the records first, and the
    // set-aside takes it in the same turn of the main thread, so nothing there (a sync, the player)
    // comes between (the sign-out may come from a refused call's thread).
    bool setAside = false;
    platform::DispatchQueue::main()->sync([this, uid, &setAside] {
      notifications_.post(kPLAccountLeavingNotification, {}, {{kPLAccountLeavingUIDKey, uid}});
      setAside = records_->setAside(uid);
      notifications_.post(kPLAccountSetAsideNotification, {}, {{kPLAccountLeavingUIDKey, uid}});
    });
    return setAside;
  }
  bool accountSignOutUndone(std::int64_t uid) override { return records_->undoSetAside(uid); }
  bool accountSignedIn(std::int64_t uid) override { return records_->bringBack(uid); }
  bool anonymousSignedIn(std::int64_t uid, std::int64_t account) override {
    return records_->adoptAnonymous(uid, account);
  }

 private:
  std::shared_ptr<HistorySync> history_;
  std::function<void()> sendPending_;
  std::shared_ptr<AccountRecords> records_;
  platform::NotificationCenter& notifications_;
};

// The catalogue calls of work the controller sends to global queues (the favourites' server
// messages): a call that would start after the controller began to go is dropped (a post is told it
// was cancelled), and the destructor waits for one on its way. Kept by that work, so it outlives the controller; past the gate's closing
// it never reaches the transport.
class BackgroundCalls final : public CatalogueCalls {
 public:
  BackgroundCalls(const CatalogueCalls& calls, std::shared_ptr<InFlightGate> gate)
      : calls_(calls), gate_(std::move(gate)) {}

  std::optional<platform::URLRequest> buildRequest(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                                   platform::Error* error) const override {
    if (!gate_->enter()) {
      if (error) *error = platform::makeURLError(platform::NSURLErrorCancelled);
      return std::nullopt;
    }
    InFlightGate::Leave leave{*gate_};
    return calls_.buildRequest(endpoint, std::move(params), error);
  }
  using CatalogueCalls::get;
  platform::Value get(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                      const platform::HTTPHeaders& headers) const override {
    if (!gate_->enter()) return platform::Value();
    InFlightGate::Leave leave{*gate_};
    return calls_.get(endpoint, std::move(params), headers);
  }
  bool sendConfirmed(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const override {
    if (!gate_->enter()) return false;
    InFlightGate::Leave leave{*gate_};
    return calls_.sendConfirmed(endpoint, std::move(params));
  }
  void post(platform::Data body, platform::URLRequest request, Completion completion) const override {
    if (!gate_->enter()) {
      completion(platform::makeURLError(platform::NSURLErrorCancelled));
      return;
    }
    InFlightGate::Leave leave{*gate_};
    calls_.post(std::move(body), std::move(request), std::move(completion));
  }
  SendOutcome sendChange(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const override {
    if (!gate_->enter()) return SendOutcome(false);
    InFlightGate::Leave leave{*gate_};
    return calls_.sendChange(endpoint, std::move(params));
  }
  void postChange(platform::Data body, platform::URLRequest request,
                  std::function<void(SendOutcome)> done) const override {
    if (!gate_->enter()) {
      done(SendOutcome(false));
      return;
    }
    InFlightGate::Leave leave{*gate_};
    calls_.postChange(std::move(body), std::move(request), std::move(done));
  }

 private:
  const CatalogueCalls& calls_;
  std::shared_ptr<InFlightGate> gate_;
};

// Runs the pending changes' uploads on a global queue while the controller stays; the destructor waits
// for one that started.
PendingChanges::Runner backgroundRunner(std::shared_ptr<InFlightGate> gate) {
  return [gate = std::move(gate)](std::function<void()> work) {
    platform::DispatchQueue::global()->async([gate, work = std::move(work)] {
      if (!gate->enter()) return;
      InFlightGate::Leave leave{*gate};
      work();
    });
  };
}

}  // namespace

BooksDataController::Services BooksDataController::Services::standard(
    std::shared_ptr<InstallationIDProvider> installations, std::shared_ptr<HistorySync> history) {
  auto bundle = platform::Bundle::mainBundle();
  return Services{
      .config = AppConfig::load(*bundle),
      .defaults = platform::UserDefaults::standardUserDefaults(),
      .keychain = platform::Keychain::standard(),
      .keychainService = bundle->bundleIdentifier(),
      .appVersion = bundle->objectForInfoDictionaryKey(kBundleVersionKey).stringValue(),
      .installations = std::move(installations),
      .history = std::move(history),
      .coordinator = DataStore::persistentStoreCoordinator(),
      .notifications = &platform::NotificationCenter::defaultCenter(),
  };
}

BooksDataController::BooksDataController(Services services)
    : store_(services.coordinator ? std::move(services.coordinator) : DataStore::persistentStoreCoordinator()),
      defaults_(services.defaults),
      pending_(std::make_shared<PendingChanges>(store_.managedObjectContext(), backgroundRunner(background_))),
      transport_(requests_,
                 [this, answers = answers_](const platform::Value& answer, platform::Error* error) {
                   if (!answers->enter()) {
                     if (error) *error = platform::makeURLError(platform::NSURLErrorCancelled);
                     return platform::Value();
                   }
                   // The members below are the controller's: the gate holds its end until they are done.
                   InFlightGate::Leave leave{*answers};
                   platform::Error failure;
                   platform::Value result = import_.parseJson(answer, &failure);
                   // The server answers again: what waits for it goes now.
                   if (!failure.isSet()) pending_->serverAnswered();
                   if (!failure.isSet()) downloads_.serverAnswered();
                   if (error && failure.isSet()) *error = failure;
                   return result;
                 }),
      queries_(transport_, store_.managedObjectContext()),
      history_(std::make_shared<ListeningHistory>(transport_, store_.managedObjectContext(), services.defaults,
                                                  queries_, backgroundRunner(background_), pending_.get())),
      account_(services.defaults,
               IdentityStore(std::move(services.keychain), std::move(services.keychainService), services.defaults),
               transport_,
               std::make_shared<SyncWithPendingChanges>(
                   services.history ? std::move(services.history) : history_->launchSteps(),
                   [this] { sendPendingChanges(); },
                   std::make_shared<AccountRecords>(store_.managedObjectContext(), pending_, services.defaults),
                   services.notifications ? *services.notifications : platform::NotificationCenter::defaultCenter()),
               services.notifications ? *services.notifications : platform::NotificationCenter::defaultCenter(),
               pending_),
      requests_(std::move(services.config), services.defaults, std::move(services.appVersion), account_, *this),
      import_(store_.managedObjectContext(), ParserSink(account_, *history_, LocalChanges{pending_.get(), 0})),
      downloads_(store_.managedObjectContext(), *this),
      downloadSessionIdentifier_(std::move(services.downloadSessionIdentifier)),
      favorites_(store_, std::make_shared<BackgroundCalls>(transport_, background_), pending_),
      bookmarks_(store_, pending_),
      lists_(store_, transport_, account_, pending_),
      reviews_(transport_, backgroundRunner(background_)),
      startup_(std::make_shared<StartupTasks>(*this)) {
  // The records reach the controller through their interface, unless a test put its own there.
  if (!BooksDataControllerInterface::shared()) {
    handle_ = std::make_shared<ControllerHandle>(*this);
    BooksDataControllerInterface::setShared(handle_);
  }
  if (auto damage = store_.managedObjectContext()->persistentStoreCoordinator()->damagedStoreError()) {
    storeReplaced(*damage);
  }
  // Damage met later empties the store as well: the history comes again from its start, at once.
  store_.setDamageObserver([this, center = services.notifications ? services.notifications
                                                                   : &platform::NotificationCenter::defaultCenter()] {
    if (auto damage = store_.managedObjectContext()->persistentStoreCoordinator()->damagedStoreError()) {
      storeReplaced(*damage);
    }
    performInBackground([](BooksDataController& controller) { controller.syncBooks(); });
    center->post(kPLStoreDamagedNotification);
  });
  store_.setStopObserver([center = services.notifications ? services.notifications
                                                           : &platform::NotificationCenter::defaultCenter()] {
    center->post(kPLStoreUnavailableNotification);
  });
  StoreMigrations(store_, defaults_, favorites_).runMigrations();
  // Each kind of change goes to the server its own way, by the one rule of the pending changes.
  pending_->setSender(PendingKind::bookmarks, [history = history_](const std::string& key, const platform::Value&) {
    return history->bookmarksUpload(key);
  });
  pending_->setSender(PendingKind::favorite,
                      [calls = std::make_shared<BackgroundCalls>(transport_, background_)](
                          const std::string& key, const platform::Value& starred) {
                        return Favorites::changeUpload(calls, key, starred);
                      });
  pending_->setSender(PendingKind::displayName, [this](const std::string&, const platform::Value& name) {
    return account_.displayNameUpload(name);
  });
  pending_->setSender(PendingKind::place, [history = history_](const std::string& key, const platform::Value&) {
    return history->placeUpload(key);
  });
  pending_->setSender(PendingKind::list,
                      [this](const std::string& key, const platform::Value&) { return lists_.listUpload(key); });
  // A change is the server user's it was made under.
  pending_->setOwnerSource([this] { return account_.currentOwner(); });
  refusalNotices_->center = services.notifications ? services.notifications : &platform::NotificationCenter::defaultCenter();
  pending_->setRefusalObserver([this, notices = refusalNotices_](const std::string& kind, const std::string& key,
                                                                  std::int64_t owner, int status,
                                                                  const platform::Value& value, bool told,
                                                                  PendingChanges::RefusalTold markTold,
                                                                  PendingChanges::RefusalHandled handled) {
    platform::Dictionary info{{"kind", kind}, {"key", key}, {"status", status}};
    std::optional<std::string> name;
    bool restore = false;
    // The records show the device's user's: a refused change of another user (an account signed out
    // since) leaves them alone; that account's next sign-in brings the server's copies.
    const bool devicesUser = owner == 0 || owner == account_.currentOwner();
    // Told once; the device then shows what the server holds, unless a newer change waits.
    if (kind == PendingKind::list) {
      // The list as the listener knew it before the change the server refused: a list deleted on
      // another device is named as it was deleted, not as renamed here.
      name = lists_.nameOnServer(key);
      if (!name) {
        if (auto list = lists_.localBookListForKey(key)) name = list->name();
      }
      restore = devicesUser && lists_.listRefused(key, status) && !pending_->isPending(kind, key);
    } else if (kind == PendingKind::bookmarks || kind == PendingKind::favorite) {
      if (auto bookID = answer_numbers::identifier(platform::Value(key))) {
        if (auto book = queries_.localBookForId(*bookID)) {
          name = book->title();
          if (devicesUser && kind == PendingKind::favorite && value.isBool() && !pending_->isPending(kind, key)) {
            favorites_.changeRefused(book, value.boolValue());
          }
        }
      }
    } else if (kind == PendingKind::displayName) {
      if (devicesUser) account_.displayNameRefused();
    }
    if (name) info.set("name", *name);
    // Told before this launch: what is left to do is done again without a word.
    if (told) {
      if (!restore) {
        handled();
        return;
      }
      performInBackground([key, handled = std::move(handled)](BooksDataController& controller) {
        if (controller.lists_.restoreServerCopy(key)) handled();
      });
      return;
    }
    // Met while the controller is made (a refusal of the last run done again): held for the screens. The
    // refused change leaves the ledger only once the listener was told, so a process ended before tells
    // it at the next launch.
    const bool atLaunch = loadingChanges_;
    if (!restore) {
      notices->tell(std::move(info), atLaunch, [markTold = std::move(markTold), handled = std::move(handled)] {
        markTold();
        handled();
      });
      return;
    }
    // Told once the server's copy is back, so that the screens the news refreshes show it. The refused
    // change stays in the ledger until then: a process ended meanwhile restores it at the next launch; a
    // restore that found no server is tried again then, silently once told.
    performInBackground([key, atLaunch, info = std::move(info), markTold = std::move(markTold),
                         handled = std::move(handled),
                         weak = std::weak_ptr<RefusalNotices>(notices)](BooksDataController& controller) mutable {
      const bool restored = controller.lists_.restoreServerCopy(key);
      platform::DispatchQueue::main()->async([weak, atLaunch, restored, info = std::move(info),
                                              markTold = std::move(markTold), handled = std::move(handled)] {
        auto notices = weak.lock();
        if (!notices) return;
        notices->tell(info, atLaunch, [restored, markTold, handled] {
          markTold();
          if (restored) handled();
        });
      });
    });
  });
  loadingChanges_ = true;
  pending_->load();
  loadingChanges_ = false;
  // A switch of user the last run did not see to its end is ended before anything goes.
  account_.finishSwitch();
  account_.adoptPendingMark();
  store_.checkStoreSoon();
  if (services.installations) {
    requestInstallationID(*services.installations);
  } else {
    startup_->runLaunchTasks();  // no identifier will come
  }
  startup_->startSyncTimer();
}

BooksDataController::~BooksDataController() {
  pending_->close();
  // An upload waiting for a registration (on a clock that may not move again) would hold the wait below.
  account_.stopWaitingForUsers();
  background_->closeAndWait();
  account_.closeExchanges();
  answers_->closeAndWait();
  if (handle_) {
    if (BooksDataControllerInterface::shared() == handle_) BooksDataControllerInterface::setShared(nullptr);
    handle_->close();
  }
  if (fileManager_) fileManager_->close();
}

void BooksDataController::sendPendingChanges() { pending_->sendPending(); }

void BooksDataController::RefusalNotices::tell(platform::Dictionary info, bool atLaunch, std::function<void()> told) {
  assertMainThread(__func__);
  if (atLaunch && !screensListen) {
    held.emplace_back(std::move(info), std::move(told));
    return;
  }
  center->post(kPLChangeRefusedNotification, {}, std::move(info));
  told();
}

void BooksDataController::storeReplaced(const platform::Error& damage) {
  assertMainThread(__func__);
  history_->forgetSyncState();
  damageNotice_ = damage.userInfo.get(std::string(platform::NSFilePathErrorKey)).stringValue();
  // The chapters on disk stay where they were: their books come again from the server, and count as
  // downloaded again from their files.
  std::vector<std::int64_t> books;
  std::error_code error;
  for (std::filesystem::directory_iterator it(DataStore::applicationDocumentsDirectory(), error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 18 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (it->is_directory(error) && !std::filesystem::is_empty(it->path(), error)) books.push_back(std::stoll(name));
  }
  if (books.empty()) return;
  performInBackground([books](BooksDataController& controller) {
    for (const std::int64_t id : books) static_cast<void>(controller.getDetailsForBookId(platform::Value(id)));
    controller.managedObjectContext()->performAndWait([&] {
      for (const std::int64_t id : books) {
        if (auto book = controller.queries_.localBookForId(id)) book->updateDownloadStatusWithDataController(controller);
      }
    });
    controller.saveData();
  });
}

std::optional<std::string> BooksDataController::takeStoreDamageNotice() {
  assertMainThread(__func__);
  auto notice = std::move(damageNotice_);
  damageNotice_.reset();
  return notice;
}

std::optional<std::string> BooksDataController::storeUnavailable() const {
  assertMainThread(__func__);
  return store_.unavailable();
}

void BooksDataController::screensListen() {
  assertMainThread(__func__);
  auto notices = refusalNotices_;
  if (notices->screensListen) return;
  notices->screensListen = true;
  auto held = std::move(notices->held);
  notices->held.clear();
  for (auto& [info, told] : held) notices->tell(std::move(info), true, std::move(told));
}

void BooksDataController::askAccountHistory(std::function<void()> then, double waitSeconds) {
  struct Once {
    std::atomic<bool> done{false};
    std::function<void()> then;
    void run() {
      if (!done.exchange(true)) then();
    }
  };
  auto once = std::make_shared<Once>();
  once->then = std::move(then);
  auto main = platform::DispatchQueue::main();
  if (!account_.signedInUser()) {
    main->async([once] { once->run(); });
    return;
  }
  main->after(waitSeconds, [once] { once->run(); });
  performInBackground([once, main](BooksDataController& controller) {
    static_cast<void>(controller.history_->getHistoryFromVersion(controller.history_->getHistoryVersion()));
    main->async([once] { once->run(); });
  });
}

void BooksDataController::placeChanged(const PLBook& book) {
  assertMainThread(__func__);
  history_->placeMovingHere(book);
  pending_->record(PendingKind::place, std::to_string(book.bookID()));
}

void BooksDataController::bookPlaying(std::int64_t bookID) {
  assertMainThread(__func__);
  history_->setPlayingBook(bookID);
}

void BooksDataController::performInBackground(std::function<void(BooksDataController&)> work) {
  platform::DispatchQueue::global()->async([this, gate = background_, work = std::move(work)] {
    if (!gate->enter()) return;
    InFlightGate::Leave leave{*gate};
    work(*this);
  });
}

std::shared_ptr<FileManager> BooksDataController::fileManager() {
  if (!fileManager_) {
    fileManager_ = FileManager::create(downloads_, downloadSessionIdentifier_.empty()
                                                       ? platform::Bundle::mainBundle()->bundleIdentifier()
                                                       : downloadSessionIdentifier_);
  }
  return fileManager_;
}

namespace {

struct InstalledController {
  std::mutex mutex;
  std::shared_ptr<BooksDataController> controller;
};

InstalledController& installedController() {
  static InstalledController* const installed = new InstalledController;
  return *installed;
}

}  // namespace

void BooksDataController::installShared(std::shared_ptr<BooksDataController> controller) {
  auto& installed = installedController();
  std::lock_guard lock(installed.mutex);
  installed.controller = std::move(controller);
}

BooksDataController& BooksDataController::sharedInstance() {
  {
    auto& installed = installedController();
    std::lock_guard lock(installed.mutex);
    if (installed.controller) return *installed.controller;
  }
  static BooksDataController* const shared = new BooksDataController(Services::standard(nullptr, nullptr));
  return *shared;
}

// The file manager's process-wide accessor lives with the controller that owns that manager.
std::shared_ptr<FileManager> FileManager::sharedManager() { return BooksDataController::sharedInstance().fileManager(); }

std::optional<std::string> BooksDataController::instanceId() const {
  std::lock_guard lock(instanceId_->mutex);
  return instanceId_->value;
}

void BooksDataController::requestInstallationID(InstallationIDProvider& installations) {
  installations.installationIDWithCompletion(
      [instance = instanceId_, startup = std::weak_ptr<StartupTasks>(startup_)](
          std::optional<std::string> identifier, std::optional<platform::Error> error) {
        if (error) {
          services::DZVadizeridar::vadizeridar()->logWithFormat(kInstanceIdError, error->localizedDescription());
        } else {
          std::lock_guard lock(instance->mutex);
          instance->value = std::move(identifier);
        }
        // With or without the identifier, the run's background work begins.
        if (auto tasks = startup.lock()) tasks->runLaunchTasks();
      });
}

}  // namespace app
