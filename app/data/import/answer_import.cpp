#include "app/data/import/answer_import.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/data/import/pl_parser.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book_list.h"
#include "platform/coredata/context.h"

namespace app {

namespace {

// The records a result hands over: every element of an array that begins with a record, or the one
// record; nothing for any other result.
std::vector<platform::ManagedObjectID> recordsOf(const platform::Value& result) {
  std::vector<platform::ManagedObjectID> ids;
  if (result.isArray()) {
    if (!result[0].objectAs<platform::ManagedObject>()) return ids;
    for (const auto& element : result.asArray()) {
      if (auto record = element.objectAs<platform::ManagedObject>()) ids.push_back(record->objectID());
    }
  } else if (auto record = result.objectAs<platform::ManagedObject>()) {
    ids.push_back(record->objectID());
  }
  return ids;
}

}  // namespace

AnswerImport::AnswerImport(std::shared_ptr<platform::ManagedObjectContext> mainContext,
                           ParserSink sink)
    : mainContext_(std::move(mainContext)), sink_(sink) {}

platform::Value AnswerImport::parseJson(const platform::Value& json, platform::Error* error) const {
  // Read here, on the thread that reads the answer: the parser may work on another.
  ParserSink sink = sink_;
  sink.local.askedAt = PendingChanges::AnswerScope::current().value_or(PendingChanges::currentGeneration());
  sink.local.askedFor = PendingChanges::AnswerScope::askedFor();
  return performOnPrivateQueue(
      [&](platform::ManagedObjectContext& context, platform::Error* workError) {
        return PLParser::parseJson(json, context, sink, workError);
      },
      error,
      // The parser checked it when it began; a switch of user may have come since. An answer asked for
      // the anonymous user that signed in meanwhile must not bring its lists back onto the account's.
      [&sink] { return !sink.local.forAnotherUser(sink.account.currentOwner()); });
}

platform::Value AnswerImport::performOnPrivateQueue(const Work& work, platform::Error* error,
                                                    const std::function<bool()>& stillCurrent) const {
  auto context = platform::ManagedObjectContext::privateQueueContext(mainContext_);
  platform::Error failure;
  auto fail = [&] {
    if (error) *error = failure;
    return platform::Value();
  };
  bool failed = false;
  bool serverLists = false;
  bool ownServerLists = false;
  bool changed = false;
  platform::Value result = context->performAndWait([&]() -> platform::Value {
    platform::Value value = work(*context, &failure);
    if (failure.isSet()) {
      failed = true;
      return {};
    }
    // Lists written as the server's (the launch data, a sign-in) are saved as such before the listener
    // can change them: below, handed over and written in one turn of the main queue, so a change the
    // listener makes next is a save of its own, stamped and sent. Looked for only when the answer
    // changed records (their save goes through the main queue anyway): an answer that changed none may
    // have handed work on this context to the main queue already.
    changed = context->hasChanges();
    if (changed) {
      auto marked = context->executeFetchRequest(platform::FetchRequest(
          PLBookList::kEntityName, platform::Predicate::equal(PLBookList::Key::serverUpdate, true)));
      serverLists = marked && !marked->empty();
      if (serverLists) {
        ownServerLists = std::any_of(marked->begin(), marked->end(), [](const auto& list) {
          return std::static_pointer_cast<PLBookList>(list)->isOwned();
        });
      }
    }
    if (!serverLists && !context->save(&failure)) failed = true;
    return value;
  });
  if (failed) return fail();
  if (serverLists) {
    // The main thread takes this context's queue (free now) for the save, so nothing of the main queue
    // runs between the hand-over and the write.
    bool stale = false;
    const bool saved = mainContext_->performAndWait([&] {
      // Checked where the switches of user run: none comes between the check and the write.
      if (ownServerLists && stillCurrent && !stillCurrent()) {
        stale = true;
        return true;
      }
      if (!context->performAndWait([&] { return context->save(&failure); })) return false;
      // Unwritten, the lists keep the mark until the main context next saves, as before.
      static_cast<void>(mainContext_->save());
      return true;
    });
    if (!saved) return fail();
    if (stale) return {};
  }
  const std::vector<platform::ManagedObjectID> ids =
      result.isNil() ? std::vector<platform::ManagedObjectID>{}
                     : context->performAndWait([&] { return recordsOf(result); });
  if (ids.empty()) {
    // What the answer changed (a favourite it no longer lists, the launch data's lists) is written
    // even when its result hands over no records: left in the main context only, it would come back
    // at the next launch. The lists' turn above wrote it already.
    if (changed && !serverLists) {
      mainContext_->performAndWait([&] {
        if (!mainContext_->save(&failure) && error) *error = failure;
      });
    }
    return result;
  }
  platform::Array records = mainContext_->performAndWait([&] {
    platform::Array found;
    for (const auto& id : ids) found.emplace_back(mainContext_->objectWithID(id));
    if (!mainContext_->save(&failure) && error) *error = failure;
    return found;
  });
  return result.isArray() ? platform::Value(std::move(records)) : records.front();
}

}  // namespace app
