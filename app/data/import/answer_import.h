// Imports a decoded catalogue answer: the parser works in a fresh private context whose parent is the
// main context, that context is saved (its changes move up into the main context), and the records it
// produced are handed over to the main context by identifier, where the main context is saved to the
// store. Answers without records (plain objects, numbers, tokens, empty lists) never touch the main
// context.
//
// The hand-over waits for the main queue: a caller on another thread waits for the main thread to be
// free; a caller on the main thread runs it inline.
#pragma once

#include <functional>
#include <memory>

#include "app/data/import/pl_parser.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
}  // namespace platform

namespace app {


class AnswerImport {
 public:
  // Works in the private context; reports a failure through the error.
  using Work = std::function<platform::Value(platform::ManagedObjectContext& context, platform::Error* error)>;

  // The sink's sides must outlive the import.
  AnswerImport(std::shared_ptr<platform::ManagedObjectContext> mainContext, ParserSink sink);

  // The parser's result for the answer, imported as performOnPrivateQueue does.
  platform::Value parseJson(const platform::Value& json, platform::Error* error) const;

  // Runs `work` in a new private context and saves it. A result that is a record, or an array whose
  // first element is a record, comes back as the main context's records (saved to the store); any
  // other result comes back unchanged. Nil with `error` set when the work or the private save fails
  // (nothing is saved then); when the main save fails, the handed-over records with `error` set.
  // `stillCurrent`, when given, is asked on the main queue as own lists the work wrote as the server's
  // (the launch data's) are handed over: when it says no (the answer was asked for a user the device no
  // longer is), nothing is saved and the result is nil, without an error.
  platform::Value performOnPrivateQueue(const Work& work, platform::Error* error,
                                        const std::function<bool()>& stillCurrent = nullptr) const;

 private:
  std::shared_ptr<platform::ManagedObjectContext> mainContext_;
  ParserSink sink_;
};

}  // namespace app
