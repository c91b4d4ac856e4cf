// On-device symbolication of a report from an earlier run: for each crash file holding "threads", the
// return addresses are mapped through the report's own binary-image table ("load" records), matched by
// UUID (the build-id) to an image loaded now, translated into this process, resolved with dladdr (an
// address exactly at a symbol's start steps back 2 bytes), demangled, and written beside the file as
// "<file>.symbolicated" (section "threads": per thread, frames with "symbol", "raw_symbol" unless equal,
// "offset" and "library"). Only memory of images loaded in this process is read, through dladdr;
// addresses from the file are never dereferenced. An image without a build-id is never matched.
//
// The pipeline runs synchronously on the calling thread (the work queue, or the caller of an urgent
// send). It never fails the upload: what cannot be resolved stays null; only an unreadable image file
// and an output file that cannot be created are logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/operation_queue.h"

namespace crash {

class CRSInternalReport;

inline constexpr const char* kCRSSymbolicatedExtension = "symbolicated";

// One frame of a thread as the pipeline updates it in place.
struct CRSSymbolFrame {
  std::uint64_t address = 0;
  std::optional<std::string> symbol;
  std::optional<std::string> rawSymbol;
  std::optional<std::string> library;
  std::uint64_t offset = 0;
};
using CRSThreadArray = std::vector<std::vector<std::shared_ptr<CRSSymbolFrame>>>;

class CRSSymbolResolver {
 public:
  // False for an empty path or a file without sections ("Failed to read binary image file %@").
  bool loadBinaryImagesFromFile(const std::string& path);
  // The first image (lowest base) holding the address, or null.
  const nlohmann::json* loadedBinaryImageForPC(std::uint64_t pc) const;
  std::shared_ptr<CRSSymbolFrame> frameForAddress(std::uint64_t address) const;
  bool updateStackFrame(CRSSymbolFrame& frame) const;
  const std::vector<nlohmann::json>& binaryImages() const { return binaryImages_; }

 private:
  // The table's numbers and texts read once, in table order (the resolver is built once per report and
  // only read afterwards).
  struct Image {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::optional<std::string> uuid;
    std::optional<std::string> library;
    // Where the image with that UUID is loaded now: (base, size), or nothing; found on first use.
    mutable std::optional<std::optional<std::pair<std::uint64_t, std::uint64_t>>> loaded;
  };
  const Image* imageForPC(std::uint64_t pc) const;

  std::vector<nlohmann::json> binaryImages_;
  std::vector<Image> images_;
};

// Operations sharing one thread array; cancelling skips the rest of the current thread.
class CRSThreadArrayOperation : public platform::Operation {
 public:
  explicit CRSThreadArrayOperation(std::shared_ptr<CRSThreadArray> threads) : threadArray_(std::move(threads)) {}
  const std::shared_ptr<CRSThreadArray>& threadArray() const { return threadArray_; }
  void enumerateFramesWithBlock(const std::function<void(CRSSymbolFrame&)>& block);

 private:
  std::shared_ptr<CRSThreadArray> threadArray_;
};

class CRSSymbolicationOperation : public CRSThreadArrayOperation {
 public:
  CRSSymbolicationOperation(std::shared_ptr<CRSThreadArray> threads, std::shared_ptr<CRSSymbolResolver> resolver)
      : CRSThreadArrayOperation(std::move(threads)), symbolResolver_(std::move(resolver)) {}

 protected:
  void main() override;

 private:
  std::shared_ptr<CRSSymbolResolver> symbolResolver_;
};

class CRSDemangleOperation : public CRSThreadArrayOperation {
 public:
  using CRSThreadArrayOperation::CRSThreadArrayOperation;
  static std::optional<std::string> demangleSymbol(const char* symbol);
  static std::optional<std::string> demangleCppSymbol(const char* symbol);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol);

 protected:
  void main() override;
};

class CRSSerializeSymbolicatedFramesOperation : public CRSThreadArrayOperation {
 public:
  CRSSerializeSymbolicatedFramesOperation(std::shared_ptr<CRSThreadArray> threads, std::string outputPath)
      : CRSThreadArrayOperation(std::move(threads)), outputPath_(std::move(outputPath)) {}
  const std::string& outputPath() const { return outputPath_; }

 protected:
  void main() override;

 private:
  std::string outputPath_;
};

class CRSProcessReportOperation : public platform::Operation {
 public:
  CRSProcessReportOperation(std::shared_ptr<CRSInternalReport> report, std::shared_ptr<CRSSymbolResolver> resolver)
      : report_(std::move(report)), resolver_(std::move(resolver)) {}
  std::string binaryImagePath() const;
  static std::shared_ptr<CRSThreadArray> threadArrayFromFile(const std::string& path);
  // Whether the file held threads.
  bool symbolicateFile(const std::string& path, const std::shared_ptr<CRSSymbolResolver>& resolver);

 protected:
  void main() override;

 private:
  std::shared_ptr<CRSInternalReport> report_;
  std::shared_ptr<CRSSymbolResolver> resolver_;
};

}  // namespace crash
