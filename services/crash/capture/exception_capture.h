// Uncaught C++ exceptions: a terminate handler finds out what is in flight (the runtime's current
// exception type and a rethrow), records an "exception" section with type, name and reason plus the
// crash sections into "exception.crsrecord" (on the context's exception queue, the calling thread
// waiting), then hands over to the terminate handler installed before it and aborts.
//
// The project's named exception (`platform::Exception`) is caught first and recorded as the
// "objective-c" kind with its name, reason and the throw site's frames; then const char*, std::string,
// std::exception, pointers to std::exception and anything else as "c++" with the demangled type name.
// The handler runs in ordinary context (not in a signal handler), so it may allocate (the demangler).
// Custom (non-fatal) exceptions are written by the caller-supplied writer of the breadcrumb storage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace crash {

struct CRSFile;

enum CRSExceptionType : int {
  CRSExceptionTypeObjectiveC = 1,
  CRSExceptionTypeCpp = 2,
  CRSExceptionTypeUnknown = 3,
  CRSExceptionTypeCustom = 4,
};
const char* CRSExceptionTypeName(int type);

struct CRSStackFrame {
  std::uint64_t address = 0;
  std::string symbol;
  std::uint64_t offset = 0;
  std::string library;
  std::string fileName;
  std::uint32_t lineNumber = 0;
};

// Set-up block: removes the old record file, installs the terminate handler, saves the previous one.
void CRSExceptionInitialize();
[[noreturn]] void CRSTerminateHandler();
void CRSExceptionRecord(int type, const std::string& name, const std::string& reason,
                        const std::vector<CRSStackFrame>& frames);
bool CRSExceptionWrite(CRSFile* file, int type, const std::string& name, const std::string& reason,
                       const std::vector<CRSStackFrame>& frames);
// Where custom exceptions go (the breadcrumb storage's A/B files); unset: they are dropped.
using CRSCustomExceptionWriter = std::function<void(int type, const std::string& name, const std::string& reason,
                                                    const std::vector<CRSStackFrame>& frames)>;
void CRSExceptionSetCustomWriter(CRSCustomExceptionWriter writer);
// Console warning "Warning: std::get_terminate is '<symbol>' in '<image>'" when the terminate handler
// is someone else's (nothing with a tracer attached); whether it warned.
bool CRSExceptionCheckHandlers();
// A demangled C++ type or symbol name (the mangled text when it cannot be demangled).
std::string CRSDemangleCppSymbol(const char* mangled);
// The frames of the calling thread (symbol and library from the loader's tables).
std::vector<CRSStackFrame> CRSCurrentStackFrames(int skip);

}  // namespace crash
