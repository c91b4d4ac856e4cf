// The process-wide catalogue client. One class for its callers, built from small components, each in
// its own files: request building (request_builder), the synchronous transport (catalogue_transport),
// the answer parser (pl_parser) and the account (account). Later components join the same way.
// The components reach one another through small role interfaces, each implemented by its owner: the
// transport makes the catalogue calls, the account is the requests' user and the lists' owner name,
// account and history take the parser's effects, and the controller itself gives the installation
// identifier, the download manager and the launch steps.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/import/answer_import.h"
#include "app/data/features/in_flight_gate.h"
#include "app/data/wire/app_config.h"
#include "app/data/features/book_lists.h"
#include "app/data/features/bookmarks.h"
#include "app/data/records/books_data_controller_interface.h"
#include "app/data/features/catalogue_queries.h"
#include "app/data/wire/catalogue_transport.h"
#include "app/data/features/chapter_downloads.h"
#include "app/data/records/data_store.h"
#include "app/data/features/favorites.h"
#include "app/data/features/listening_history.h"
#include "app/data/import/pl_parser.h"
#include "app/data/wire/request_builder.h"
#include "app/data/features/reviews.h"
#include "app/data/features/startup_tasks.h"
#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/net/http_headers.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace platform {
class NotificationCenter;
class PersistentStoreCoordinator;
class UserDefaults;
}  // namespace platform

namespace app {

// Posted on the main thread (object nil, user information "uid": the leaving server user) when the
// signed-in account leaves the device (its sign-out, another account's sign-in, a session the server no
// longer knows), before its records are set aside: what belongs to it outside the store (the player's
// sound and place) is written into the records now, while they are still its own.
inline constexpr const char* kPLAccountLeavingNotification = "PLAccountLeavingNotification";
inline constexpr const char* kPLAccountLeavingUIDKey = "uid";
// Posted on the main thread (object nil, user information "uid") once the leaving account's records
// were set aside: screens that show a book's place or its last play draw them again.
inline constexpr const char* kPLAccountSetAsideNotification = "PLAccountSetAsideNotification";

// Posted on the main thread (object nil), once, when the store stops keeping what the listener does
// during the run (storeUnavailable() says why from then on): the screens tell it as a launch over such
// a home tells it.
inline constexpr const char* kPLStoreUnavailableNotification = "PLStoreUnavailableNotification";

// Posted on the main thread (object nil) when the store was found damaged during the run and replaced:
// takeStoreDamageNotice() says where the damaged file was kept.
inline constexpr const char* kPLStoreDamagedNotification = "PLStoreDamagedNotification";

class HistorySync;
class InstallationIDProvider;
class PLUser;
class StartupTasks;
class ControllerHandle;

class BooksDataController final : public BooksDataControllerInterface,
                                  public InstallationIDSource,
                                  public ChapterDownloads::Owner,
                                  public StartupTasks::Steps {
 public:
  // What the controller is made from; tests give their own.
  struct Services {
    AppConfig config;
    std::shared_ptr<platform::UserDefaults> defaults;
    platform::Keychain keychain;
    std::string keychainService;  // the bundle identifier
    std::string appVersion;       // the bundle's build version, sent as "X-APP-VERSION"
    std::shared_ptr<InstallationIDProvider> installations;  // null: no "X-INSTALL", launch tasks at once
    std::shared_ptr<HistorySync> history;                   // null: the controller's own history
    // The store; null: "Pelloran.sqlite" in the container's documents folder.
    std::shared_ptr<platform::PersistentStoreCoordinator> coordinator = nullptr;
    platform::NotificationCenter* notifications = nullptr;
    // The background session of the chapter downloads; empty: the bundle identifier.
    std::string downloadSessionIdentifier = {};

    // The main bundle's settings, the standard user defaults, keychain and notification center.
    static Services standard(std::shared_ptr<InstallationIDProvider> installations,
                             std::shared_ptr<HistorySync> history);
  };

  // The process's controller: the one the launch's environment installed, else one made on first use
  // from the main bundle's settings (the first call must come from the main thread).
  static BooksDataController& sharedInstance();
  // Installs (or, with null, removes) the process's controller; the caller owns it. Main thread.
  static void installShared(std::shared_ptr<BooksDataController> controller);

  // Main thread only. Opens the store and runs the pending migrations, asks the installation service
  // for the installation identifier (its answer, on the main queue, starts the launch tasks) and starts
  // the hourly sync.
  explicit BooksDataController(Services services);
  // Waits for launch tasks still running.
  ~BooksDataController() override;
  BooksDataController(const BooksDataController&) = delete;
  BooksDataController& operator=(const BooksDataController&) = delete;

  const std::shared_ptr<platform::UserDefaults>& userDefaults() const { return defaults_; }
  // Runs `work` on a global queue with this controller, or not at all when the controller is going by
  // the time the work starts; the destructor waits for work already running. Any thread.
  void performInBackground(std::function<void(BooksDataController&)> work);
  // The installation identifier, once the installation service has answered.
  std::optional<std::string> instanceId() const override;

  // Request building.
  [[nodiscard]] std::optional<platform::URLRequest> getPelloranRequest(std::string_view endpoint,
                                                                       std::vector<platform::URLQueryItem> params,
                                                                       platform::Error* error) const {
    return requests_.getPelloranRequest(endpoint, std::move(params), error);
  }

  // Transport.
  platform::Value processTransaction(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                     const platform::HTTPHeaders& headers = {}) const {
    return transport_.processTransaction(endpoint, std::move(params), headers);
  }
  platform::Value processResponse(const platform::Data& data, platform::Error* error) const {
    return transport_.processResponse(data, error);
  }
  // The completion runs on the URL session's queue; an answer arriving after the controller is gone is
  // not read, and the completion gets a cancellation error.
  void postData(platform::Data body, platform::URLRequest request, CatalogueTransport::Completion completion) const {
    transport_.postData(std::move(body), std::move(request), std::move(completion));
  }
  platform::Value parseJson(const platform::Value& json, platform::Error* error) const {
    return import_.parseJson(json, error);
  }
  platform::Value performOnPrivateQueue(const AnswerImport::Work& work, platform::Error* error) const {
    return import_.performOnPrivateQueue(work, error);
  }

  // Account and session.
  std::shared_ptr<PLUser> getUser() override { return account_.getUser(); }
  void saveUser(const std::shared_ptr<PLUser>& user, const std::optional<std::string>& accountId) {
    account_.saveUser(user, accountId);
  }
  std::optional<std::string> signedInUser() const { return account_.signedInUser(); }
  // The server user the device has now (0: none).
  std::int64_t currentUid() const { return account_.currentUid(); }
  // Whose records and waiting changes are the device user's (a number this device issued; 0: none).
  std::int64_t currentOwner() const { return account_.currentOwner(); }
  void sendZuderuToken(std::string token, std::string email, std::function<void(bool signedIn)> ended = nullptr) {
    account_.sendZuderuToken(std::move(token), std::move(email), std::move(ended));
  }
  void sendAppleToken(platform::Data token, std::string label, std::string user = {}) {
    account_.sendAppleToken(std::move(token), std::move(label), std::move(user));
  }
  // False when the sign-out could not be stored: still signed in. The listener is told either way (the
  // notice below), so callers may go on without the answer.
  bool signOut() { return account_.signOut(); }
  // The newest notice of an identity that could not be read or stored (kPLIdentityNoticeNotification),
  // once; nothing when none waits.
  std::optional<std::string> takeIdentityNotice() { return account_.takeIdentityNotice(); }
  std::string displayName() const { return account_.displayName(); }
  void updateDisplayName(const std::string& name) { account_.updateDisplayName(name); }
  void sendPendingDisplayName() { account_.sendPendingDisplayName(); }
  void getLaunchData() override { account_.getLaunchData(); }

  // Store.
  const std::shared_ptr<platform::ManagedObjectContext>& managedObjectContext() const {
    return store_.managedObjectContext();
  }
  void saveData() override { store_.saveData(); }
  void deleteObject(const std::shared_ptr<platform::ManagedObject>& record) { store_.deleteObject(record); }

  // Catalogue queries.
  using Books = CatalogueQueries::Books;
  [[nodiscard]] std::optional<Books> getBooks(std::int64_t offset, std::int64_t searchType,
                                const platform::Value& searchQuery) const {
    return queries_.getBooks(offset, searchType, searchQuery);
  }
  [[nodiscard]] std::optional<Books> getBooksForList(const PLBookList& list) const {
    return queries_.getBooksForList(list);
  }
  std::optional<Books> remoteBooksForList(const PLBookList& list) const { return queries_.remoteBooksForList(list); }
  std::shared_ptr<PLBook> getDetailsForBook(const PLBook& book) const { return queries_.getDetailsForBook(book); }
  std::shared_ptr<PLBook> getDetailsForBookId(const platform::Value& bookID, bool* notFound = nullptr) const {
    return queries_.getDetailsForBookId(bookID, notFound);
  }
  [[nodiscard]] std::optional<CatalogueQueries::Plain<PLGenre>> getGenres() const { return queries_.getGenres(); }
  [[nodiscard]] std::optional<CatalogueQueries::Plain<PLGenre>> getGenresWithFilter(
      const std::optional<std::string>& filter) const {
    return queries_.getGenresWithFilter(filter);
  }
  [[nodiscard]] std::optional<Books> getBooksInGenre(const std::string& genre, std::int64_t offset) const {
    return queries_.getBooksInGenre(genre, offset);
  }
  [[nodiscard]] std::optional<CatalogueQueries::Plain<Author>> getAuthorsWithFilter(const std::string& filter,
                                                                      std::int64_t offset) const {
    return queries_.getAuthorsWithFilter(filter, offset);
  }
  [[nodiscard]] std::optional<Books> getBooksForAuthor(const std::string& author) const {
    return queries_.getBooksForAuthor(author);
  }
  [[nodiscard]] std::optional<CatalogueQueries::Plain<Reader>> getReadersWithFilter(const std::string& filter,
                                                                      std::int64_t offset) const {
    return queries_.getReadersWithFilter(filter, offset);
  }
  [[nodiscard]] std::optional<Books> getBooksForReader(const std::string& reader) const {
    return queries_.getBooksForReader(reader);
  }
  std::shared_ptr<PLBook> localBookForId(const platform::Value& bookID) const {
    return queries_.localBookForId(bookID);
  }
  std::shared_ptr<PLBook> localBookForId(std::int64_t bookID) override { return queries_.localBookForId(bookID); }
  Books localBooksForIds(const platform::Array& bookIds) const { return queries_.localBooksForIds(bookIds); }
  [[nodiscard]] std::optional<Books> getRecent() const { return queries_.getRecent(); }
  [[nodiscard]] std::optional<Books> getDownloaded() const { return queries_.getDownloaded(); }
  [[nodiscard]] std::optional<Books> getUnsynced() const { return queries_.getUnsynced(); }
  [[nodiscard]] std::optional<Books> getBooksForPredicate(const platform::Predicate& predicate) const {
    return queries_.getBooksForPredicate(predicate);
  }

  // Listening-history sync.
  // What the server has not taken yet goes again with every sync: lists, bookmarks, favourite changes
  // and the display name (the pending changes).
  void syncBooks() override {
    history_->syncBooks();
    sendPendingChanges();
  }
  // Sends again the changes the server has not taken yet; returns once they are on their way. Any thread.
  void sendPendingChanges();
  // The device moved the book's place or listening time: a pending change of it, stored with the next
  // save, which goes up with the next sync and which pulls asked for before it leave alone. Main thread.
  void placeChanged(const PLBook& book);
  // The book whose sound plays on the device (0: none): a history answer never moves its place. Main
  // thread.
  void bookPlaying(std::int64_t bookID);
  std::int64_t getHistoryVersion() const { return history_->getHistoryVersion(); }
  // Before a screen shows or plays a book's place: when the device is signed in, the account's history
  // newer than the version held is pulled (another device may have listened since), and `then` runs on
  // the main queue once it is applied, or after `waitSeconds` with the places the device has, whichever
  // comes first; once. Signed out, `then` runs on the main queue at once. Any thread.
  static constexpr double kHistoryAskSeconds = 1.0;
  void askAccountHistory(std::function<void()> then, double waitSeconds = kHistoryAskSeconds);
  // Outside a history pull, stores the version; during one, keeps it for the pull's end.
  void setHistoryVersion(std::int64_t version) { history_->storeVersion(version); }
  bool getHistoryFromVersion(std::int64_t version) { return history_->getHistoryFromVersion(version); }
  std::optional<std::string> getHistoryFromVersion(std::int64_t version, const std::optional<std::string>& page) {
    return history_->getHistoryFromVersion(version, page, nullptr);
  }
  void sendHistoryForBook(const std::shared_ptr<PLBook>& book) { history_->sendHistoryForBook(book); }
  void sendHistoryForBooks(const Books& books, bool includeBookmarks, ListeningHistory::Completion completion) {
    history_->sendHistoryForBooks(books, includeBookmarks, std::move(completion));
  }
  void applyHistoryEntries(platform::Array entries, std::shared_ptr<platform::ManagedObjectContext> importContext) {
    history_->applyHistoryEntries(std::move(entries), std::move(importContext), LocalChanges{pending_.get(), 0});
  }
  // The changes the server has not taken yet, of every kind.
  PendingChanges& pendingChanges() const { return *pending_; }
  // The screens observe the data notifications from now on: the refusals met while the controller was
  // made (a refusal of the last run done again), held until then so that none is undone untold, are
  // posted now, in order; later ones are posted as they come. Main thread.
  void screensListen();
  // Why nothing can be kept on the device: the store could not be opened, as the system says why its
  // folder cannot be written ("Permission denied"), or it stopped keeping what it takes during the run
  // (kPLStoreUnavailableNotification); nothing while the store keeps. Main thread.
  std::optional<std::string> storeUnavailable() const;
  // Where the damaged store file this run replaced was kept (at the open, or since), once; nothing when
  // none was or it was taken. Main thread.
  std::optional<std::string> takeStoreDamageNotice();
  // Whether the store is unavailable because a newer version of the application made its file. Main
  // thread.
  bool storeIsNewer() const { return store_.newerStore(); }

  // Favourites and bookmarks.
  static std::optional<std::string> tokenForObject(const std::shared_ptr<platform::Object>& object, int type) {
    return Favorites::tokenForObject(object, type);
  }
  static std::optional<std::string> nameForObject(const std::shared_ptr<platform::Object>& object, int type) {
    return Favorites::nameForObject(object, type);
  }
  std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                     int type) override {
    return favorites_.fetchFavoriteForObject(object, type);
  }
  std::shared_ptr<PLFavorite> createFavoriteForObject(const std::shared_ptr<platform::Object>& object, int type) {
    return favorites_.createFavoriteForObject(object, type);
  }
  void updateFavorite(const std::shared_ptr<PLFavorite>& favorite) { favorites_.updateFavorite(favorite); }
  std::vector<std::shared_ptr<PLFavorite>> getFavorites() const { return favorites_.getFavorites(); }
  void starBook(const std::shared_ptr<PLBook>& book) { favorites_.starBook(book); }
  std::shared_ptr<PLBookmark> newBookmark() { return bookmarks_.newBookmark(); }
  void updateBookmark(const std::shared_ptr<PLBookmark>& bookmark) { bookmarks_.updateBookmark(bookmark); }
  void deleteBookmark(const std::shared_ptr<PLBookmark>& bookmark) { bookmarks_.deleteBookmark(bookmark); }

  // Book lists and reviews.
  std::shared_ptr<PLBookList> newBookList() { return lists_.newBookList(); }
  std::optional<BookLists::Lists> bookListsForQuery(const std::string& query, std::int64_t page) const {
    return lists_.bookListsForQuery(query, page);
  }
  BookLists::Lists userBookListsForQuery(const std::optional<std::string>& text) const {
    return lists_.userBookListsForQuery(text);
  }
  std::shared_ptr<PLBookList> localBookListForKey(const std::string& key) override {
    return lists_.localBookListForKey(key);
  }
  std::shared_ptr<PLBookList> bookListForKey(const std::string& key) const { return lists_.bookListForKey(key); }
  void logListLike(const PLBookList& list) const { lists_.logListLike(list); }
  void sendBookList(const std::shared_ptr<PLBookList>& list) override { lists_.sendBookList(list); }
  void bookListWillSave(const std::shared_ptr<PLBookList>& list) override { lists_.bookListWillSave(list); }
  // The account signed out here whose changes wait for it to sign in again, and how many; nothing while
  // the store cannot keep them.
  std::optional<Account::SetAside> setAsideChanges() const {
    if (store_.unavailable()) return std::nullopt;
    return account_.setAsideChanges();
  }
  void sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const {
    reviews_.sendReview(review, completion);
  }

  // Chapter downloads.
  float downloadPercentage(const std::shared_ptr<PLBook>& book) override { return downloads_.downloadPercentage(book); }
  void downloadBook(const std::shared_ptr<PLBook>& book) { downloads_.downloadBook(book); }
  void cancelDownloadBook(const std::shared_ptr<PLBook>& book) { downloads_.cancelDownloadBook(book); }
  void deleteDownloadsForBook(const std::shared_ptr<PLBook>& book) { downloads_.deleteDownloadsForBook(book); }
  void clearAccessTimeForBook(const std::shared_ptr<PLBook>& book) { downloads_.clearAccessTimeForBook(book); }
  std::shared_ptr<PLChapter> chapterForLink(const std::string& link) { return downloads_.chapterForLink(link); }
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override {
    return downloads_.fileForChapter(chapter);
  }
  void downloadChapter(const std::shared_ptr<PLChapter>& chapter) { downloads_.downloadChapter(chapter); }
  void cancelChapterDownload(const std::shared_ptr<PLChapter>& chapter) { downloads_.cancelChapterDownload(chapter); }
  void deleteChapter(const std::shared_ptr<PLChapter>& chapter) { downloads_.deleteChapter(chapter); }
  bool isChapterDownloaded(const std::shared_ptr<PLChapter>& chapter) { return downloads_.isChapterDownloaded(chapter); }
  bool isChapterDownloading(const std::shared_ptr<PLChapter>& chapter) {
    return downloads_.isChapterDownloading(chapter);
  }
  float chapterProgress(const std::shared_ptr<PLChapter>& chapter) { return downloads_.chapterProgress(chapter); }
  bool canDownloadChapter(const std::shared_ptr<PLChapter>& chapter) { return downloads_.canDownloadChapter(chapter); }
  bool canDownloadBook(const std::shared_ptr<PLBook>& book) { return downloads_.canDownloadBook(book); }
  DownloadCounters& downloadCounters() { return downloads_.downloadCounters(); }
  // This controller's download manager, made on first use; it goes (closed) with the controller.
  std::shared_ptr<FileManager> fileManager() override;

 private:
  // Shared with the installation service's completion, which may come after the controller is gone.
  struct InstanceId {
    mutable std::mutex mutex;
    std::optional<std::string> value;
  };

  void requestInstallationID(InstallationIDProvider& installations);
  // The store was replaced by an empty one (`damage` says where the damaged file went): the notice waits
  // for the screens, the listening history comes again from its start, and the books whose chapters
  // are on disk are fetched again, so that they are "Downloaded" again. Main thread.
  void storeReplaced(const platform::Error& damage);

  // The refusals to tell the listener ("PLChangeRefusedNotification"), shared with the restores that
  // tell them later; main thread only.
  struct RefusalNotices {
    platform::NotificationCenter* center = nullptr;
    bool screensListen = false;
    // Met while the controller was made: held for the screens, each with what follows its telling.
    std::vector<std::pair<platform::Dictionary, std::function<void()>>> held;
    // Posts `info` (then runs `told`) now, or holds it when it was met at launch and the screens do not
    // listen yet.
    void tell(platform::Dictionary info, bool atLaunch, std::function<void()> told);
  };

  // Each component is made after the owners of the roles it holds (a reference to a role is taken
  // from a made object); the transport holds the request builder and the parser's import by name only
  // until its first call.
  DataStore store_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<InstanceId> instanceId_ = std::make_shared<InstanceId>();
  // Answers being read on other threads (a post's answer arrives on the URL session's queue). It
  // outlives the controller, so an answer arriving after the controller is gone is dropped safely.
  std::shared_ptr<InFlightGate> answers_ = std::make_shared<InFlightGate>();
  // Work run on global queues with this controller (screens' blocking fetches, the favourites' server
  // messages). Closed first by the destructor, which waits for what is running.
  std::shared_ptr<InFlightGate> background_ = std::make_shared<InFlightGate>();
  // The changes the server has not taken yet; closed first by the destructor.
  std::shared_ptr<PendingChanges> pending_;
  std::shared_ptr<RefusalNotices> refusalNotices_ = std::make_shared<RefusalNotices>();
  // Set while the stored changes are read in the constructor: a refusal met then is held for the screens.
  bool loadingChanges_ = false;
  // Where the damaged store file went, until the screens take it; main thread.
  std::optional<std::string> damageNotice_;
  CatalogueTransport transport_;
  CatalogueQueries queries_;
  std::shared_ptr<ListeningHistory> history_;
  Account account_;
  RequestBuilder requests_;
  AnswerImport import_;
  ChapterDownloads downloads_;
  const std::string downloadSessionIdentifier_;
  // Made on first use, over downloads_; closed by the destructor before downloads_ goes. Main thread.
  std::shared_ptr<FileManager> fileManager_;
  Favorites favorites_;
  Bookmarks bookmarks_;
  BookLists lists_;
  Reviews reviews_;
  // Last, so that it goes first: its launch tasks use everything above.
  std::shared_ptr<StartupTasks> startup_;
  // What the records hold of this controller when it installed itself: a handle of its own, so that
  // a copy taken on any thread stays valid; it answers nothing once the controller is gone.
  std::shared_ptr<ControllerHandle> handle_;
};

}  // namespace app
