/*
 * Turns the raw addresses of a crash report into function names, using the images loaded in the
 * running process. For each crash record the thread stacks are parsed into one shared frame array,
 * and three operations are started on it in turn: the first fills in symbol, offset and library,
 * the second makes C++ names readable, the third writes the result to a file beside the record.
 * The resolver must have loaded the report's binary images beforehand; it matches images by UUID
 * and shifts each address from the old load address to the present one. Frames that cannot be
 * resolved stay in the array and are still written, so positions are kept.
 */
#include "services/crash/symbolication/symbolication.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "services/crash/capture/binary_images.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/console/console.h"
#include "services/crash/storage/file_manager.h"

namespace crash {
namespace {

constexpr const char* kReadImagesFailed = "Failed to read binary image file %@";
constexpr const char* kOutputFailed = "Failed to create output file";
constexpr const char* kBlockInvoke = "_block_invoke";
constexpr std::size_t kBlockInvokeMinimumIndex = 5;
constexpr std::uint64_t kStepBack = 2;
constexpr const char* kZeroUUID = "00000000000000000000000000000000";

// Negative numbers, fractions and strings count as absent, so the get in numberOf cannot meet
// another type.
bool numberPresent(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned();
}

std::uint64_t numberOf(const nlohmann::json& object, const char* key) {
  return numberPresent(object, key) ? object[key].get<std::uint64_t>() : 0;
}

}  // namespace

// ---- resolver ----

bool CRSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  const auto sections = CRSFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) {
    CRSLogErrorMessage(kReadImagesFailed, path);
    return false;
  }
  // Reached only after a successful read, so a failed load leaves the earlier images usable.
  // Entries without both base and size are skipped, and the load still succeeds even if none
  // remain.
  binaryImages_.clear();
  for (const auto& section : *sections) {
    if (!section.is_object()) continue;
    const auto load = section.find(kCRSSectionLoad);
    if (load == section.end() || !load->is_object()) continue;
    if (!numberPresent(*load, "base") || !numberPresent(*load, "size")) continue;
    binaryImages_.push_back(*load);
  }
  // Ascending base order; images with equal bases keep their order in the file.
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return numberOf(a, "base") < numberOf(b, "base");
  });
  // Built one for one from the sorted records: images_[i] always describes binaryImages_[i].
  // loadedBinaryImageForPC depends on this, so no record may be skipped in this loop.
  images_.clear();
  for (const auto& record : binaryImages_) {
    Image image;
    image.base = numberOf(record, "base");
    image.size = numberOf(record, "size");
    const auto uuid = record.find("uuid");
    if (uuid != record.end() && uuid->is_string()) image.uuid = uuid->get<std::string>();
    const auto path = record.find("path");
    if (path != record.end() && path->is_string()) {
      image.library = std::filesystem::path(path->get<std::string>()).filename().string();
    }
    images_.push_back(std::move(image));
  }
  return true;
}

// The range includes the base and excludes the end: base 0x1000 with size 0x200 covers 0x11ff but
// not 0x1200. Comparing pc - base with the size avoids computing base + size, which could
// overflow. If ranges overlap, the image with the lowest base wins.
const CRSSymbolResolver::Image* CRSSymbolResolver::imageForPC(std::uint64_t pc) const {
  for (const auto& image : images_) {
    if (image.base <= pc && pc - image.base < image.size) return &image;
  }
  return nullptr;
}

const nlohmann::json* CRSSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  const Image* image = imageForPC(pc);
  // The image's position in images_ is also the index of its record. The pointer returned is good
  // only until the next load rebuilds the list.
  return image == nullptr ? nullptr : &binaryImages_[static_cast<std::size_t>(image - images_.data())];
}

std::shared_ptr<CRSSymbolFrame> CRSSymbolResolver::frameForAddress(std::uint64_t address) const {
  auto frame = std::make_shared<CRSSymbolFrame>();
  frame->address = address;
  return frame;
}

// Fills in the frame and returns true, or returns false with the frame untouched: nothing is
// written until the last lookup has succeeded.
bool CRSSymbolResolver::updateStackFrame(CRSSymbolFrame& frame) const {
  if (frame.address == 0) return false;
  const Image* image = imageForPC(frame.address);
  if (image == nullptr || !image->uuid) return false;
  // Two levels of optional: an empty outer one means not looked up yet, an empty inner one means
  // looked up and not found. Failures are remembered too, so each image is searched for once,
  // however many frames fall into it.
  if (!image->loaded) {
    // An image without a build-id carries zeros: it cannot be told apart from another, so it is never matched.
    CRSBinaryImageDetails loaded;
    if (image->uuid->size() == 32 && *image->uuid != kZeroUUID &&
        CRSBinaryImageFindImageForUUID(image->uuid->c_str(), &loaded)) {
      image->loaded = std::make_optional(std::make_pair(loaded.baseAddress, loaded.size));
    } else {
      image->loaded = std::optional<std::pair<std::uint64_t, std::uint64_t>>();
    }
  }
  if (!*image->loaded) return false;
  const auto [loadedBase, loadedSize] = **image->loaded;
  // Moves the address from the crashed run's load address to this process's: 0x105010 in an image
  // then at 0x100000 and now at 0x700000 becomes 0x705010.
  const std::uint64_t translated = frame.address - image->base + loadedBase;
  // The recorded and the loaded size may differ, so the result is checked against the loaded
  // image; the first test catches a sum that wrapped around.
  if (translated < loadedBase || translated - loadedBase >= loadedSize) return false;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(translated), &info) == 0 || info.dli_saddr == nullptr) return false;
  if (reinterpret_cast<std::uint64_t>(info.dli_saddr) == translated) {
    // A return address at a function's very start belongs to the call at the end of the one before.
    info = Dl_info{};
    // Only the lookup steps back, while the offset below still uses the full address. With
    // translated at 0x2000 the lookup is at 0x1ffe; if that function starts at 0x1f00, the offset
    // is 0x100.
    if (::dladdr(reinterpret_cast<void*>(translated - kStepBack), &info) == 0 || info.dli_saddr == nullptr) {
      return false;
    }
  }
  // An address can have a start but no name; offset and library are still set then. Both fields
  // get the same mangled text here, and demangling later replaces symbol alone.
  if (info.dli_sname != nullptr) {
    frame.symbol = info.dli_sname;
    frame.rawSymbol = info.dli_sname;
  }
  const auto start = reinterpret_cast<std::uint64_t>(info.dli_saddr);
  if (translated > start) frame.offset = translated - start;
  if (image->library) frame.library = image->library;
  return true;
}

// ---- thread array operations ----

void CRSThreadArrayOperation::enumerateFramesWithBlock(const std::function<void(CRSSymbolFrame&)>& block) {
  if (!threadArray_) return;
  for (auto& thread : *threadArray_) {
    for (auto& frame : thread) {
      block(*frame);
      if (isCancelled()) break;  // the rest of this thread is left as it is
    }
  }
}

void CRSSymbolicationOperation::main() {
  // The result is dropped on purpose: one frame that cannot be resolved must not stop the others.
  enumerateFramesWithBlock([this](CRSSymbolFrame& frame) { (void)symbolResolver_->updateStackFrame(frame); });
}

// __cxa_demangle returns a malloc'ed buffer that the caller owns, so it is copied into a string
// and freed on both paths; free accepts null.
std::optional<std::string> CRSDemangleOperation::demangleCppSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (demangled == nullptr || status != 0) {
    std::free(demangled);
    return std::nullopt;
  }
  std::string text = demangled;
  std::free(demangled);
  return text;
}

// Handles names of blocks inside C++ functions. For "__Z3foov_block_invoke_2" the marker is found
// at index 8, the inner name is "_Z3foov", and the result is "foo()_block_invoke_2". The minimum
// index also keeps index - 1 from wrapping around.
std::optional<std::string> CRSDemangleOperation::demangleBlockInvokeCppSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  const std::string text = symbol;
  const std::size_t index = text.rfind(kBlockInvoke);
  if (index == std::string::npos || index < kBlockInvokeMinimumIndex) return std::nullopt;
  const std::string inner = text.substr(1, index - 1);
  auto demangled = demangleCppSymbol(inner.c_str());
  if (!demangled) return std::nullopt;
  return *demangled + text.substr(index);
}

// The two prefixes cannot both match, as the second character differs. Other names, such as plain
// C functions, give nullopt and keep the text they have.
std::optional<std::string> CRSDemangleOperation::demangleSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  if (std::strncmp(symbol, "_Z", 2) == 0) return demangleCppSymbol(symbol);
  if (std::strncmp(symbol, "__Z", 3) == 0) return demangleBlockInvokeCppSymbol(symbol);
  return std::nullopt;
}

void CRSDemangleOperation::main() {
  enumerateFramesWithBlock([](CRSSymbolFrame& frame) {
    if (!frame.rawSymbol) return;
    // Reads rawSymbol and writes only symbol, so the mangled name survives for the serializer.
    if (auto demangled = demangleSymbol(frame.rawSymbol->c_str())) frame.symbol = std::move(*demangled);
  });
}

// Writes a "threads" section holding an array of threads, each an array of frame objects. Missing
// values are passed as null, so each frame keeps its place. If the file cannot be opened, the
// failure is only logged.
void CRSSerializeSymbolicatedFramesOperation::main() {
  CRSFile file;
  if (!CRSFileOpenPath(&file, outputPath_.c_str(), false)) {
    CRSLogErrorMessage(kOutputFailed);
    return;
  }
  CRSFileBeginSection(&file, kCRSSectionThreads);
  CRSFileBeginArray(&file);
  if (threadArray()) {
    for (const auto& thread : *threadArray()) {
      CRSFileBeginArray(&file);
      for (const auto& frame : thread) {
        CRSFileBeginObject(&file);
        CRSFileWriteKeyHexString(&file, "symbol", frame->symbol ? frame->symbol->c_str() : nullptr);
        // The raw name is left out when it equals a present symbol, so a reader should take a
        // missing "raw_symbol" as the same as "symbol".
        if (!frame->rawSymbol || frame->rawSymbol != frame->symbol) {
          CRSFileWriteKeyHexString(&file, "raw_symbol", frame->rawSymbol ? frame->rawSymbol->c_str() : nullptr);
        }
        CRSFileWriteKeyUnsigned(&file, "offset", frame->offset);
        CRSFileWriteKeyHexString(&file, "library", frame->library ? frame->library->c_str() : nullptr);
        CRSFileEndObject(&file);
      }
      CRSFileEndArray(&file);
    }
  }
  CRSFileEndArray(&file);
  CRSFileEndSection(&file);
  (void)CRSFileClose(&file);
}

// ---- report ----

std::string CRSProcessReportOperation::binaryImagePath() const { return report_->binaryImagePath(); }

// Uses the first section with a "threads" array and ignores later ones. Null means that no such
// section was found, while an empty array is a valid result.
std::shared_ptr<CRSThreadArray> CRSProcessReportOperation::threadArrayFromFile(const std::string& path) {
  const auto sections = CRSFileReadSections(path.c_str(), false);
  if (!sections) return nullptr;
  for (const auto& section : *sections) {
    if (!section.is_object()) continue;
    const auto threads = section.find(kCRSSectionThreads);
    if (threads == section.end() || !threads->is_array()) continue;
    auto array = std::make_shared<CRSThreadArray>();
    for (const auto& thread : *threads) {
      std::vector<std::shared_ptr<CRSSymbolFrame>> frames;
      if (thread.is_object() && thread.contains("stacktrace") && thread["stacktrace"].is_array()) {
        for (const auto& address : thread["stacktrace"]) {
          if (!address.is_number_unsigned()) continue;
          auto frame = std::make_shared<CRSSymbolFrame>();
          frame->address = address.get<std::uint64_t>();
          frames.push_back(std::move(frame));
        }
      }
      // A thread without a usable stack trace is added as an empty list, so thread positions still
      // match the record.
      array->push_back(std::move(frames));
    }
    return array;
  }
  return nullptr;
}

bool CRSProcessReportOperation::symbolicateFile(const std::string& path,
                                                const std::shared_ptr<CRSSymbolResolver>& resolver) {
  auto threads = threadArrayFromFile(path);
  if (!threads) return false;
  auto symbolicate = std::make_shared<CRSSymbolicationOperation>(threads, resolver);
  auto demangle = std::make_shared<CRSDemangleOperation>(threads);
  auto serialize =
      std::make_shared<CRSSerializeSymbolicatedFramesOperation>(threads, path + "." + kCRSSymbolicatedExtension);
  // The order matters: demangling needs the raw names set by symbolication, and the serializer
  // writes what both have left in the shared array.
  symbolicate->start();
  demangle->start();
  serialize->start();
  return true;
}

void CRSProcessReportOperation::main() {
  // Without the image list no address could be matched, so no output files are written at all.
  if (!resolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
  // A crash file that is absent or holds no threads is skipped and the remaining names are still
  // processed.
  for (const auto& name : CRSInternalReport::crashFileNames()) {
    (void)symbolicateFile(report_->pathForContentFile(name), resolver_);
  }
}

}  // namespace crash
