#include "app/data/features/book_lists.h"

#include <openssl/rand.h>

#include <array>
#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/records/data_store.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/import/pl_parser.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "services/crash/vadizeridar.h"

namespace app {

using platform::Predicate;

namespace {

constexpr const char* kUnableToParseList = "Unable to parse json booklist: %@";
constexpr const char* kErrorSendingList = "Error sending book list to server: %@";
// The server's answer to a change of a list it deleted.
constexpr int kGone = 410;
constexpr int kNotOwner = 403;
constexpr int kNotFound = 404;

}  // namespace

std::string BookLists::newKey() {
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string key;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) key += '-';
    key += kHexDigits[bytes[i] >> 4];
    key += kHexDigits[bytes[i] & 0x0f];
  }
  return key;
}

namespace {

std::vector<platform::URLQueryItem> keyItem(const CatalogueEndpoint& endpoint, const std::string& key) {
  return {{std::string(endpoint.ownItems[0]), key}};
}

BookLists::Lists fetchLists(platform::ManagedObjectContext& context, Predicate predicate) {
  return context.performAndWait([&] {
    BookLists::Lists lists;
    auto found = context.executeFetchRequest(platform::FetchRequest(PLBookList::kEntityName, std::move(predicate)));
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      lists.push_back(std::dynamic_pointer_cast<PLBookList>(object));
    }
    return lists;
  });
}

// The list message as JSON text. On the main context's queue.
std::optional<std::string> encodeList(const PLBookList& list, const std::string& owner, platform::Error* error) {
  return platform::writeJSON(platform::Value(PLParser::encodeUserList(list, owner)), 0, error);
}

}  // namespace

BookLists::BookLists(DataStore& store, const CatalogueCalls& calls, const DisplayNameSource& owner,
                     std::shared_ptr<PendingChanges> pending)
    : store_(store), calls_(calls), owner_(owner), pending_(std::move(pending)) {}

std::shared_ptr<PLBookList> BookLists::newBookList() {
  assertMainThread(__func__);
  auto list = store_.managedObjectContext()->insertNewObject<PLBookList>(PLBookList::kEntityName);
  list->setKey(newKey());
  list->setBookIds({});
  list->setUserDeleted(false);
  return list;
}

std::optional<BookLists::Lists> BookLists::bookListsForQuery(const std::string& query, std::int64_t page) const {
  const auto& items = endpoints::srchlsts.ownItems;  // "query", "limit", "offset"
  std::vector<platform::URLQueryItem> params{{std::string(items[0]), query},
                                             {std::string(items[1]), std::string(kCataloguePageLimit)},
                                             {std::string(items[2]), platform::format("%lld", page * kPageSize)}};
  platform::Value result = calls_.get(endpoints::srchlsts.name, std::move(params));
  if (!result.isArray()) return std::nullopt;
  Lists lists;
  for (const auto& element : result.asArray()) {
    if (auto list = element.objectAs<PLBookList>()) lists.push_back(std::move(list));
  }
  return lists;
}

BookLists::Lists BookLists::userBookListsForQuery(const std::optional<std::string>& text) const {
  Predicate own = Predicate::equal(PLBookList::Key::isOwned, true) && Predicate::equal(PLBookList::Key::userDeleted, false);
  if (text && !text->empty()) own = own && Predicate::containsCD(PLBookList::Key::name, *text);
  return fetchLists(*store_.managedObjectContext(), std::move(own));
}

std::shared_ptr<PLBookList> BookLists::localBookListForKey(const std::string& key) const {
  auto lists = fetchLists(*store_.managedObjectContext(), Predicate::equal(PLBookList::Key::key, key));
  return lists.empty() ? nullptr : lists.front();
}

std::shared_ptr<PLBookList> BookLists::bookListForKey(const std::string& key) const {
  if (auto list = localBookListForKey(key)) return list;
  return calls_.get(endpoints::getlistdetails.name, keyItem(endpoints::getlistdetails, key)).objectAs<PLBookList>();
}

void BookLists::logListLike(const PLBookList& list) const {
  calls_.get(endpoints::lklst.name, keyItem(endpoints::lklst, list.key().value_or("")));
}

platform::Value BookLists::knownName(const std::string& key) const {
  if (pending_->isPending(PendingKind::list, key)) return pending_->valueOf(PendingKind::list, key);
  // The store as the server last took it: read beside the main context, whose change is not saved yet.
  auto stored = platform::ManagedObjectContext::mainQueueContext(store_.managedObjectContext()->persistentStoreCoordinator());
  auto lists = fetchLists(*stored, Predicate::equal(PLBookList::Key::key, key));
  if (lists.empty() || !lists.front() || !lists.front()->name()) return {};
  return platform::Value(*lists.front()->name());
}

std::optional<std::string> BookLists::nameOnServer(const std::string& key) const {
  const auto found = namesOnServer_.find(key);
  if (found != namesOnServer_.end()) return found->second;
  const platform::Value waiting = pending_->valueOf(PendingKind::list, key);
  if (waiting.isString()) return waiting.stringValue();
  return std::nullopt;
}

void BookLists::bookListWillSave(const std::shared_ptr<PLBookList>& list) {
  auto key = list->key();
  if (!key) return;
  pending_->record(PendingKind::list, *key, knownName(*key));
  platform::MutexLock lock(markedMutex_);
  markedBySave_.insert(*key);
}

bool BookLists::listRefused(const std::string& key, int status) {
  if (status != kGone && status != kNotOwner) return true;
  dropRefusedList(key);
  return false;
}

void BookLists::dropRefusedList(const std::string& key) {
  auto list = localBookListForKey(key);
  if (!list || list->isDeleted() || list->userDeleted()) return;
  list->setUserDeleted(true);
  // The server's word: written as it is, not posted back.
  list->setServerUpdate(true);
  static_cast<void>(DataStore::save(*store_.managedObjectContext()));
}

bool BookLists::restoreServerCopy(const std::string& key) {
  platform::assertMayBlock("BookLists::restoreServerCopy");
  SendOutcome outcome(false);
  // The answer stores the server's copy over the refused one (no change of it waits any more).
  static_cast<void>(calls_.getWithOutcome(endpoints::getlistdetails.name, keyItem(endpoints::getlistdetails, key), &outcome));
  if (outcome.taken()) return true;
  if (outcome.kind() != SendOutcome::Kind::Refused) return false;
  if (outcome.status() != kNotFound) return true;
  // The server never took it: it is not the listener's there.
  auto context = store_.managedObjectContext();
  context->performAndWait([&] {
    if (!pending_->isPending(PendingKind::list, key)) dropRefusedList(key);
  });
  return true;
}

void BookLists::sendBookList(const std::shared_ptr<PLBookList>& list) {
  auto context = store_.managedObjectContext();
  auto change = [this, context, list, pending = pending_] {
    auto key = list->key();
    if (!key || list->isDeleted()) return;
    bool marked = false;
    {
      platform::MutexLock lock(markedMutex_);
      marked = markedBySave_.erase(*key) != 0;
    }
    // Marked by the save that wrote the change; a list sent otherwise is marked now.
    if (!marked) pending->record(PendingKind::list, *key, knownName(*key));
    pending->send(PendingKind::list, *key);
    if (marked) return;
    // Stored with a save of its own once the save that called this has ended; a list the listener is
    // changing meanwhile keeps it for the listener's own save. A failed save is logged; the change still
    // goes in this run.
    context->perform([context, list] {
      if (!list->hasChanges()) static_cast<void>(DataStore::save(*context));
    });
  };
  // Called by the list's save on the main thread: taken up at once, so the post starts before what the
  // screens ask next.
  if (platform::isMainThread()) {
    change();
  } else {
    context->perform(change);
  }
}

PendingChanges::Upload BookLists::listUpload(const std::string& key) {
  auto list = localBookListForKey(key);
  if (!list || list->isDeleted()) return nullptr;
  // A record with no name is no list the listener made (every list is named before it is kept): posted,
  // it would blank the server's copy, or be refused as another user's key. Nothing goes.
  if (!list->userDeleted() && !list->name()) return nullptr;
  // Kept for a refusal told after the change left the ledger.
  const platform::Value known = pending_->valueOf(PendingKind::list, key);
  if (known.isString()) namesOnServer_[key] = known.stringValue();
  else namesOnServer_.erase(key);
  platform::Error error;
  auto json = encodeList(*list, owner_.displayName(), &error);
  if (!json) {
    services::DZVadizeridar::vadizeridar()->logWithFormat(kUnableToParseList, error);
    return nullptr;
  }
  return [&calls = calls_, body = std::move(*json)](PendingChanges::Done done) {
    platform::Error failure;
    auto request = calls.buildRequest(endpoints::postlist.name, {}, &failure);
    if (!request) {
      services::DZVadizeridar::vadizeridar()->logWithFormat(kErrorSendingList, failure);
      done(false);
      return;
    }
    calls.postChange(platform::Data(body.begin(), body.end()), std::move(*request), done);
  };
}

}  // namespace app
