// An exception carried as a monitor context: the measurement code logs a caught exception as one of
// a line's context values (inside a `platform::Value` object), and the monitor prints it or hides it
// behind its last framework symbol. Made from the exception in flight, or from a name, reason and call
// stack. A C++ exception records no call stack, so those made from one have none. Immutable after
// construction; any thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace analytics {

class MSRExceptionContext final : public platform::Object {
 public:
  MSRExceptionContext(std::string name, std::string reason, std::vector<std::string> callStackSymbols = {});

  // The exception `exception` holds: a named exception gives its name and reason, a standard one its
  // type and `what()`, anything else its type and an empty reason. nullptr for a null pointer.
  static std::shared_ptr<MSRExceptionContext> fromException(const std::exception_ptr& exception);
  // The exception being handled (call inside a catch block); nullptr outside one.
  static std::shared_ptr<MSRExceptionContext> current();

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  // One text per frame, innermost first, as a symbolised stack prints them.
  const std::vector<std::string>& callStackSymbols() const noexcept { return callStackSymbols_; }
  // The reason, as an exception describes itself.
  std::string description() const override { return reason_; }

 private:
  std::string name_;
  std::string reason_;
  std::vector<std::string> callStackSymbols_;
};

}  // namespace analytics
