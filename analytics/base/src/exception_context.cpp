/*
 * Turns a C++ exception into an object holding its name and reason. current() passes the exception
 * being handled to fromException, which rethrows it to find its type; with no exception both
 * return null.
 */
#include "analytics/base/exception_context.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/foundation/exception.h"

namespace analytics {
namespace {

constexpr const char* kUnknownExceptionName = "unknown exception";

// The readable name of the type of the exception being handled.
std::string currentExceptionTypeName() {
  // Null when no exception is being handled or when it did not come from C++ code.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return kUnknownExceptionName;
  int status = 0;
  // The demangler allocates its result with malloc, hence the free below; the raw name is used if
  // it fails.
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type->name();
  std::free(demangled);
  return name;
}

}  // namespace

MSRExceptionContext::MSRExceptionContext(std::string name, std::string reason,
                                         std::vector<std::string> callStackSymbols)
    : name_(std::move(name)), reason_(std::move(reason)), callStackSymbols_(std::move(callStackSymbols)) {}

std::shared_ptr<MSRExceptionContext> MSRExceptionContext::fromException(const std::exception_ptr& exception) {
  if (!exception) return nullptr;
  try {
    // Rethrowing makes this the handled exception, which currentExceptionTypeName needs to see.
    std::rethrow_exception(exception);
  } catch (const platform::Exception& e) {
    return std::make_shared<MSRExceptionContext>(e.name(), e.reason());
  } catch (const std::exception& e) {
    return std::make_shared<MSRExceptionContext>(currentExceptionTypeName(), e.what());
  } catch (...) {
    return std::make_shared<MSRExceptionContext>(currentExceptionTypeName(), "");
  }
}

std::shared_ptr<MSRExceptionContext> MSRExceptionContext::current() {
  return fromException(std::current_exception());
}

}  // namespace analytics
