#include "app/data/import/answer_import.h"

#include <utility>
#include <vector>

#include "app/data/import/pl_parser.h"
#include "app/data/records/pending_changes.h"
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
  return performOnPrivateQueue(
      [&](platform::ManagedObjectContext& context, platform::Error* workError) {
        return PLParser::parseJson(json, context, sink, workError);
      },
      error);
}

platform::Value AnswerImport::performOnPrivateQueue(const Work& work, platform::Error* error) const {
  auto context = platform::ManagedObjectContext::privateQueueContext(mainContext_);
  return context->performAndWait([&]() -> platform::Value {
    platform::Error failure;
    auto fail = [&] {
      if (error) *error = failure;
      return platform::Value();
    };
    platform::Value result = work(*context, &failure);
    if (failure.isSet()) return fail();
    if (!context->save(&failure)) return fail();
    if (result.isNil()) return {};

    const std::vector<platform::ManagedObjectID> ids = recordsOf(result);
    if (ids.empty()) return result;
    platform::Array records = mainContext_->performAndWait([&] {
      platform::Array found;
      for (const auto& id : ids) found.emplace_back(mainContext_->objectWithID(id));
      if (!mainContext_->save(&failure) && error) *error = failure;
      return found;
    });
    return result.isArray() ? platform::Value(std::move(records)) : records.front();
  });
}

}  // namespace app
