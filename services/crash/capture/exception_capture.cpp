/*
 * Turns an uncaught C++ exception into a crash record and passes custom exceptions to a registered
 * writer. CRSExceptionInitialize installs CRSTerminateHandler and keeps the handler it replaced in
 * the read-only context. On termination CRSTerminateHandler puts that handler back, rethrows the
 * active exception to learn its kind, and gives name and reason to CRSExceptionRecord, which
 * writes the file on the exception queue while the caller waits. Control then goes to the earlier
 * handler, if there is one, and otherwise ends in abort. The context must be initialised first, or
 * nothing is recorded.
 */
#include "services/crash/capture/exception_capture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "services/crash/capture/console.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/process.h"
#include "services/crash/capture/record_file.h"

namespace crash {

namespace {

constexpr const char* kConstCharName = "const char *";
constexpr const char* kStdStringName = "std::string";
constexpr int kMaximumFrames = 128;
constexpr const char* kUnknownPart = "unknown";

std::mutex customWriterMutex;
CRSCustomExceptionWriter customWriter;  // guarded by customWriterMutex

// Null both when there is no context and when no handler was saved, so the caller has one case to
// test.
std::terminate_handler previousTerminate() {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  return context != nullptr ? context->exception.previousTerminate : nullptr;
}

std::string typeNameOf(const std::type_info* type) {
  if (type == nullptr) return {};
  const char* name = type->name();
  // Some runtimes flag local types with the top bit of the name pointer.
  name = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(name) & ~(std::uintptr_t{1} << 63));
  // A leading '*' is a runtime marker and not part of the mangled name; the demangler would reject
  // the text with it.
  if (*name == '*') ++name;
  return name;
}

}  // namespace

const char* CRSExceptionTypeName(int type) {
  switch (type) {
    case CRSExceptionTypeObjectiveC:
      return "objective-c";
    case CRSExceptionTypeCpp:
      return "c++";
    case CRSExceptionTypeCustom:
      return "custom";
    default:
      return "unknown";
  }
}

// The demangler returns a malloc'ed buffer, so the text is copied and the buffer freed.
// "St13runtime_error" becomes "std::runtime_error", while a plain C name such as "main" fails to
// demangle and comes back unchanged.
std::string CRSDemangleCppSymbol(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (demangled == nullptr || status != 0) {
    std::free(demangled);
    return mangled;
  }
  std::string text = demangled;
  std::free(demangled);
  return text;
}

// `skip` counts from the innermost frame, which is this function, so 1 leaves it out. Stacks
// deeper than kMaximumFrames lose their outermost frames, and a `skip` at or above the count gives
// an empty list.
std::vector<CRSStackFrame> CRSCurrentStackFrames(int skip) {
  void* addresses[kMaximumFrames];
  const int count = ::backtrace(addresses, kMaximumFrames);
  std::vector<CRSStackFrame> frames;
  for (int i = skip; i < count; ++i) {
    CRSStackFrame frame;
    frame.address = reinterpret_cast<std::uint64_t>(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        frame.symbol = CRSDemangleCppSymbol(info.dli_sname);
        // Distance from the start of the symbol: address 0x1050 in a symbol at 0x1000 gives 0x50.
        // Without a symbol the offset stays 0.
        frame.offset = frame.address - reinterpret_cast<std::uint64_t>(info.dli_saddr);
      }
      if (info.dli_fname != nullptr) frame.library = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void CRSExceptionSetCustomWriter(CRSCustomExceptionWriter writer) {
  std::lock_guard lock(customWriterMutex);
  customWriter = std::move(writer);
}

void CRSExceptionInitialize() {
  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  if (context == nullptr) return;
  // A missing file is the normal case and not worth a warning. A failed removal is only logged,
  // and the handler is still installed.
  if (context->exception.path != nullptr && ::unlink(context->exception.path) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to reset the exception file %s\n", context->exception.path);
  }
  // This stores into the read-only region, so it must run before that region is protected. On a
  // second initialisation set_terminate returns CRSTerminateHandler itself, which the handler
  // checks for.
  context->exception.previousTerminate = std::set_terminate(CRSTerminateHandler);
}

bool CRSExceptionWrite(CRSFile* file, int type, const std::string& name, const std::string& reason,
                       const std::vector<CRSStackFrame>& frames) {
  CRSFileBeginSection(file, kCRSSectionException);
  CRSFileBeginObject(file);
  CRSFileWriteKeyString(file, "type", CRSExceptionTypeName(type));
  // Name and reason may hold quotes, line breaks or any other bytes, so they are written as hex
  // and cannot disturb the record's syntax.
  CRSFileWriteKeyHexBytes(file, "name", name.data(), name.size());
  CRSFileWriteKeyHexBytes(file, "reason", reason.data(), reason.size());
  CRSFileWriteKeyUnsigned(file, "time", static_cast<std::uint64_t>(std::time(nullptr)));
  // Without frames the "frames" key is left out altogether instead of being written as an empty
  // array.
  if (!frames.empty()) {
    CRSFileWriteKey(file, "frames");
    CRSFileBeginArray(file);
    for (const CRSStackFrame& frame : frames) {
      CRSFileBeginObject(file);
      CRSFileWriteKeyUnsigned(file, "pc", frame.address);
      if (!frame.symbol.empty()) CRSFileWriteKeyHexBytes(file, "symbol", frame.symbol.data(), frame.symbol.size());
      CRSFileWriteKeyUnsigned(file, "offset", frame.offset);
      if (!frame.library.empty()) CRSFileWriteKeyHexBytes(file, "library", frame.library.data(), frame.library.size());
      if (!frame.fileName.empty()) CRSFileWriteKeyHexBytes(file, "file", frame.fileName.data(), frame.fileName.size());
      CRSFileWriteKeyUnsigned(file, "line", frame.lineNumber);
      CRSFileEndObject(file);
    }
    CRSFileEndArray(file);
  }
  CRSFileEndObject(file);
  CRSFileEndSection(file);
  return true;
}

void CRSExceptionRecord(int type, const std::string& name, const std::string& reason,
                        const std::vector<CRSStackFrame>& frames) {
  if (!CRSContextIsInitialized()) return;
  const bool fatal = type == CRSExceptionTypeObjectiveC || type == CRSExceptionTypeCpp;
  CRS_LOG_WARN("WARN  [%s:%d] Recording an exception structure (%d)\n", fatal ? 1 : 0);
  if (fatal) {
    // Taken before the hop to the queue, where the current thread may be a different one; the
    // crash sections need the thread that failed.
    const pid_t thread = CRSCurrentThreadID();
    auto record = [&] {
      CRSFile file;
      if (!CRSFileOpenPath(&file, CRSContextReadOnlyGet()->exception.path, false)) {
        CRS_LOG_WARN("WARN  [%s:%d] Unable to open exception file\n");
        return;
      }
      (void)CRSExceptionWrite(&file, type, name, reason, frames);
      (void)CRSHandleCrash(&file, thread, nullptr);
      (void)CRSFileClose(&file);
    };
    // The lambda captures locals by reference, which holds only because sync returns after the
    // block has run. Without a queue the record is written directly on this thread.
    if (auto queue = CRSContextExceptionQueue()) {
      queue->sync(record);
    } else {
      record();
    }
  } else {
    CRSCustomExceptionWriter writer;
    {
      std::lock_guard lock(customWriterMutex);
      // The writer is copied under the lock and called after its release, so a slow writer does
      // not block CRSExceptionSetCustomWriter, and a writer may replace itself without deadlock.
      writer = customWriter;
    }
    if (writer) writer(type, name, reason, frames);
  }
  CRS_LOG_WARN("WARN  [%s:%d] Finished recording an exception structure\n");
}

bool CRSExceptionCheckHandlers() {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  if (context != nullptr && context->debuggerAttached) return false;
  const std::terminate_handler current = std::get_terminate();
  // Our own handler is still in place, so there is nothing to warn about.
  if (current == &CRSTerminateHandler) return false;
  Dl_info info{};
  const bool found = ::dladdr(reinterpret_cast<void*>(current), &info) != 0;
  const std::string symbol = found && info.dli_sname != nullptr ? CRSDemangleCppSymbol(info.dli_sname) : kUnknownPart;
  const std::string image = found && info.dli_fname != nullptr ? info.dli_fname : kUnknownPart;
  CRSConsoleWarning("Warning: std::get_terminate is '" + symbol + "' in '" + image + "'");
  return true;
}

void CRSTerminateHandler() {
  CRS_LOG_WARN("WARN  [%s:%d] C++ terminate handler invoked\n");
  std::terminate_handler previous = previousTerminate();
  // Chaining to ourselves would recurse without end, so the handler is treated as absent: the
  // exception is still recorded, then the process aborts.
  if (previous == &CRSTerminateHandler) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: original handler was set recursively\n");
    previous = nullptr;
  }
  if (previous != nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] restoring pre-existing handler\n");
    // The earlier handler goes back before any recording, so a failure while recording terminates
    // there and not here again. If it was already installed, this handler has been entered before,
    // for example from a second thread, and the process aborts without a second record.
    if (std::set_terminate(previous) == previous) {
      CRS_LOG_WARN("WARN  [%s:%d] handler has already been restored, aborting\n");
      std::abort();
    }
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  // std::terminate can also be called with no exception in flight, for instance when a joinable
  // std::thread is destroyed. No record is written then, but the chaining and abort below still
  // happen.
  if (type == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] no active exception\n");
  } else {
    const std::string mangled = typeNameOf(type);
    CRS_LOG_WARN("WARN  [%s:%d] Recording exception of type '%s'\n", mangled.c_str());
    const std::string demangled = CRSDemangleCppSymbol(mangled.c_str());
    try {
      // Rethrowing lets the catch clauses sort the exception by type. The first match wins, so
      // specific types must stay above the catch-all, which has only the demangled type name to
      // offer and leaves the reason empty.
      throw;
    } catch (const platform::Exception& exception) {
      CRS_LOG_WARN("WARN  [%s:%d] Recording an NSException\n");
      // This is the one kind recorded with frames; the others pass an empty list.
      CRSExceptionRecord(CRSExceptionTypeObjectiveC, exception.name(), exception.reason(), CRSCurrentStackFrames(1));
    } catch (const char* text) {
      CRSExceptionRecord(CRSExceptionTypeCpp, kConstCharName, text != nullptr ? text : "", {});
    } catch (const std::string& text) {
      CRSExceptionRecord(CRSExceptionTypeCpp, kStdStringName, text, {});
    } catch (const std::exception& exception) {
      CRSExceptionRecord(CRSExceptionTypeCpp, demangled, exception.what(), {});
    } catch (const std::exception* exception) {
      CRSExceptionRecord(CRSExceptionTypeCpp, demangled, exception != nullptr ? exception->what() : "", {});
    } catch (...) {
      CRSExceptionRecord(CRSExceptionTypeCpp, demangled, "", {});
    }
  }
  // The earlier handler may return, so the abort below is still needed to keep the [[noreturn]]
  // promise.
  if (previous != nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] invoking pre-existing handler\n");
    previous();
  }
  CRS_LOG_WARN("WARN  [%s:%d] aborting\n");
  std::abort();
}

}  // namespace crash
