/*
 * Keeps a mutex-guarded map of image details, a fixed table of slots and a record file up to date
 * as images come and go. The loader callbacks update the map on the calling thread, then queue a
 * copy of the details; the queued task updates the table and writes the record. CRSBinaryImageInit
 * needs the context and its queue to exist, and does nothing without them. Lookup by address reads
 * only the table, lookup by UUID only the map. The running program is described separately,
 * straight from dl_iterate_phdr.
 */
#include "services/crash/capture/binary_images.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/loader.h"
#include "services/crash/capture/record_file.h"

namespace crash {

namespace {

constexpr const char* kSystemPrefix = "/System";
constexpr const char* kFrameworkMarker = ".framework";
constexpr const char* kLoadedWord = "loaded";
constexpr const char* kUnloadedWord = "unloaded";
constexpr std::uint8_t kEhFrameHeaderVersion = 1;

// Loading threads and the records queue both come here, hence the mutex. Crash-time lookup must
// stay away from it, since the interrupted thread might hold the lock.
struct Known {
  platform::Mutex mutex;
  std::map<std::uint64_t, CRSBinaryImageDetails> details PL_GUARDED_BY(mutex);
  CRSBundleReader bundleReader PL_GUARDED_BY(mutex);
};

Known& known() {
  static Known* instance = new Known;
  return *instance;
}

const char* architectureForMachine(unsigned machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "arm64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "armv7";
    default:
      return "unknown";
  }
}

// The eh_frame address from the .eh_frame_hdr: version, eh_frame_ptr encoding, then the pointer.
std::uint64_t ehFrameFromHeader(std::uint64_t header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
  if (bytes[0] != kEhFrameHeaderVersion) return 0;
  const std::uint8_t encoding = bytes[1];
  // Bytes 2 and 3 hold the encodings of the entry count and the table, so the pointer begins at
  // offset 4. It may be unaligned for an 8-byte read, hence the memcpy calls.
  const std::uint8_t* field = bytes + 4;
  std::int64_t value = 0;
  // The low four bits give the stored width and sign. The omit marker 0xFF ends in 0x0F and so
  // falls to the default.
  switch (encoding & 0x0F) {
    case 0x03: {  // udata4
      std::uint32_t v;
      std::memcpy(&v, field, 4);
      value = v;
      break;
    }
    case 0x0B: {  // sdata4
      std::int32_t v;
      std::memcpy(&v, field, 4);
      value = v;
      break;
    }
    case 0x00:
    case 0x04:
    case 0x0C: {  // absolute / udata8 / sdata8
      std::int64_t v;
      std::memcpy(&v, field, 8);
      value = v;
      break;
    }
    default:
      return 0;
  }
  // The next three bits say what the value is relative to. Encoding 0x1B is sdata4 relative to the
  // field: a header at 0x1000 storing 0x3C has its field at 0x1004 and yields 0x1040. Negative
  // offsets work through unsigned wraparound.
  switch (encoding & 0x70) {
    case 0x00:
      return static_cast<std::uint64_t>(value);
    case 0x10:  // relative to the field
      return reinterpret_cast<std::uint64_t>(field) + static_cast<std::uint64_t>(value);
    case 0x30:  // relative to the header (datarel)
      return header + static_cast<std::uint64_t>(value);
    default:
      return 0;
  }
}

void uuidFromNotes(std::uint64_t start, std::uint64_t size, CRSBinaryImageDetails* details) {
  std::uint64_t at = start;
  const std::uint64_t end = start + size;
  while (at + sizeof(ElfW(Nhdr)) <= end) {
    ElfW(Nhdr) note;
    std::memcpy(&note, reinterpret_cast<const void*>(at), sizeof(note));
    const std::uint64_t name = at + sizeof(note);
    // Name and descriptor are each padded to 4 bytes. After the 12-byte note header, a 4-byte name
    // and a 20-byte build-id put desc at offset 16 and next at 36.
    const std::uint64_t desc = name + ((note.n_namesz + 3) & ~3u);
    const std::uint64_t next = desc + ((note.n_descsz + 3) & ~3u);
    if (next > end) return;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
        std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0) {
      // A build-id shorter than 16 bytes is padded with zeros; a 20-byte one loses its last four.
      std::uint8_t uuid[16] = {};
      std::memcpy(uuid, reinterpret_cast<const void*>(desc), note.n_descsz < 16 ? note.n_descsz : 16);
      CRSUUIDBytesToHex(uuid, details->uuidString);
      return;
    }
    at = next;
  }
}

std::uint64_t fileStoreNode(bool added, const CRSBinaryImageDetails& details) {
  CRSContextWritable* writable = CRSContextWritableGet();
  if (writable == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Writable context is NULL\n");
    return 0;
  }
  CRSBinaryImageNode* nodes = writable->binaryImages.nodes;
  for (int i = 0; i < kCRSBinaryImageSlots; ++i) {
    CRSBinaryImageNode& node = nodes[i];
    if (added) {
      std::uint64_t expected = 0;
      if (node.baseAddress.load() != 0) continue;
      // The exchange takes the slot by setting its base. While size is still 0, the address lookup
      // finds nothing in the slot.
      if (!node.baseAddress.compare_exchange_strong(expected, details.baseAddress)) continue;
      node.size = details.size;
      node.ehFrame = details.ehFrame;
      node.unwindInfo = details.unwindInfo;
      node.crashInfo = details.crashInfo;
      return 1;
    }
    // The size test skips slots left by earlier images at the same base. If an image is loaded,
    // unloaded and loaded again at 0x1000, the first slot has size 0, so the second unload clears
    // the second slot.
    if (node.baseAddress.load() == details.baseAddress && node.size != 0) {
      node.size = 0;
      node.ehFrame = 0;
      node.unwindInfo = 0;
      node.crashInfo = 0;
      return 1;
    }
  }
  CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to track a %s node %p\n", added ? kLoadedWord : kUnloadedWord,
               details.baseAddress);
  return 0;
}

}  // namespace

void CRSBinaryImageSetBundleReader(CRSBundleReader reader) {
  Known& k = known();
  platform::MutexLock lock(k.mutex);
  k.bundleReader = std::move(reader);
}

std::string CRSMachOVersionString(const CRSMachOVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.bugfix);
}

// The image must be mapped, since its ELF header and notes are read in memory. Pass fresh details:
// a UUID already in them would be kept.
bool CRSBinaryImageFillDetails(const CRSLoadedImage& image, CRSBinaryImageDetails* details) {
  if (details == nullptr || image.header == 0) return false;
  details->baseAddress = image.header;
  details->slice.startAddress = image.header;
  details->vmaddrSlide = image.slide;
  details->path = image.path;
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(image.header);
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) == 0) {
    details->slice.cputype = elf->e_machine;
    details->architecture = architectureForMachine(elf->e_machine);
  } else {
    details->architecture = architectureForMachine(EM_NONE);
  }
  std::uint64_t executableEnd = 0;
  for (std::uint16_t i = 0; i < image.programHeaderCount; ++i) {
    const ElfW(Phdr)& ph = image.programHeaders[i];
    const std::uint64_t start = image.slide + ph.p_vaddr;
    // Takes the highest end among executable segments, not the sum of their sizes. With the header
    // at 0x10000 and an executable segment of 0x3000 bytes at 0x12000, the end is 0x15000 and the
    // size 0x5000.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && start + ph.p_memsz > executableEnd) {
      executableEnd = start + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE && details->uuidString[0] == 0) {
      uuidFromNotes(start, ph.p_memsz, details);
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      details->ehFrame = ehFrameFromHeader(start);
    }
  }
  if (details->uuidString[0] == 0) {
    const std::uint8_t zero[16] = {};
    CRSUUIDBytesToHex(zero, details->uuidString);
  }
  // Without an executable segment the size is 0, and no address lookup will match the image.
  details->size = executableEnd > image.header ? executableEnd - image.header : 0;
  return true;
}

bool CRSBinaryImageRecordDetails(CRSFile* file, bool added, const CRSBinaryImageDetails& details) {
  CRSFileBeginSection(file, added ? kCRSSectionLoad : kCRSSectionUnload);
  CRSFileBeginObject(file);
  CRSFileWriteKeyString(file, "path", details.path.empty() ? nullptr : details.path.c_str());
  if (added && !details.path.starts_with(kSystemPrefix) && details.path.find(kFrameworkMarker) != std::string::npos) {
    CRSBundleReader reader;
    {
      // The reader is copied out so that the lock is not held while it runs: a reader that called
      // CRSBinaryImageSetBundleReader would otherwise deadlock on this mutex.
      platform::MutexLock lock(known().mutex);
      reader = known().bundleReader;
    }
    // "/opt/A.framework/A" gives "/opt/A.framework"; a path without a slash is passed whole.
    const std::string parent = details.path.substr(0, details.path.rfind('/'));
    if (reader) {
      if (std::optional<CRSBundleFacts> bundle = reader(parent)) {
        CRSFileWriteKeyStringIfNotEmpty(file, "bundle_id", bundle->bundleIdentifier);
        CRSFileWriteKeyStringIfNotEmpty(file, "build_version", bundle->buildVersion);
        CRSFileWriteKeyStringIfNotEmpty(file, "display_version", bundle->displayVersion);
      }
    }
  }
  CRSFileWriteKeyString(file, "uuid", details.uuidString);
  CRSFileWriteKeyUnsigned(file, "base", details.baseAddress);
  CRSFileWriteKeyUnsigned(file, "size", details.size);
  CRSFileEndObject(file);
  CRSFileEndSection(file);
  return true;
}

void CRSBinaryImageRecordSlice(bool added, const CRSBinaryImageDetails& details) {
  (void)fileStoreNode(added, details);
  CRSContextWritable* writable = CRSContextWritableGet();
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  if (writable == nullptr || context == nullptr) return;
  CRSFile file;
  bool openedHere = false;
  if (writable->binaryImages.fd >= 0) {
    // The shared file of the first burst: borrowed, not closed here.
    if (!CRSFileInitWithDescriptor(&file, writable->binaryImages.fd, false)) return;
  } else {
    if (!CRSFileOpenPath(&file, context->binaryImage.path, false)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: unable to open binary image log file\n");
      return;
    }
    openedHere = true;
  }
  (void)CRSBinaryImageRecordDetails(&file, added, details);
  if (openedHere) (void)CRSFileClose(&file);
}

void CRSBinaryImageAddCallback(const CRSLoadedImage& image) {
  CRSBinaryImageDetails details;
  if (!CRSBinaryImageFillDetails(image, &details)) return;
  {
    Known& k = known();
    platform::MutexLock lock(k.mutex);
    // Stored before the record is queued, so a UUID lookup can find the image at once. A second
    // load at the same header replaces the entry.
    k.details[image.header] = details;
  }
  if (auto queue = CRSContextBinaryImagesQueue()) {
    queue->async([details] { CRSBinaryImageRecordSlice(true, details); });
  }
}

void CRSBinaryImageRemoveCallback(const CRSLoadedImage& image) {
  CRSBinaryImageDetails details;
  {
    Known& k = known();
    platform::MutexLock lock(k.mutex);
    // The details saved at load are used, so an unload doesn't read the image's memory. An image
    // not in the map yields just base and path, and its record has size 0 and an empty UUID.
    auto it = k.details.find(image.header);
    if (it == k.details.end()) {
      details.baseAddress = image.header;
      details.path = image.path;
    } else {
      details = it->second;
      k.details.erase(it);
    }
  }
  if (auto queue = CRSContextBinaryImagesQueue()) {
    queue->async([details] { CRSBinaryImageRecordSlice(false, details); });
  }
}

void CRSBinaryImageInit() {
  CRSContextWritable* writable = CRSContextWritableGet();
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  auto queue = CRSContextBinaryImagesQueue();
  if (writable == nullptr || context == nullptr || queue == nullptr) return;
  // -1 means no shared file. It is set before anything is queued, so tasks see either -1 or an
  // open descriptor.
  writable->binaryImages.fd = -1;
  for (CRSBinaryImageNode& node : writable->binaryImages.nodes) {
    node.baseAddress.store(0);
    node.size = node.ehFrame = node.unwindInfo = node.crashInfo = 0;
  }
  // The serial queue gives the order: this task opens the file, records queued during registration
  // borrow it, and the last task closes it. The descriptor therefore outlives the local CRSFile.
  // If opening fails, fd stays -1 and each record opens the file by itself.
  queue->async([writable, context] {
    if (::unlink(context->binaryImage.path) != 0 && errno != ENOENT) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to reset the binary image log file %s\n", context->binaryImage.path);
    }
    CRSFile file;
    if (!CRSFileOpenPath(&file, context->binaryImage.path, false)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to open the binary image log file during init\n");
      return;
    }
    writable->binaryImages.fd = file.fd;
  });
  CRSLoader::registerAddImage(&CRSBinaryImageAddCallback);
  CRSLoader::registerRemoveImage(&CRSBinaryImageRemoveCallback);
  queue->async([writable] {
    if (writable->binaryImages.fd >= 0) {
      ::close(writable->binaryImages.fd);
      writable->binaryImages.fd = -1;
    }
  });
}

bool CRSBinaryImageSafeFindImageForAddress(std::uint64_t address, CRSBinaryImageNodeCopy* node) {
  if (!CRSContextIsInitialized() || address == 0 || node == nullptr) return false;
  // Not null here: allocateContext publishes the writable part before the read-only one that
  // CRSContextIsInitialized looks at.
  CRSContextWritable* writable = CRSContextWritableGet();
  for (int i = 0; i < kCRSBinaryImageSlots; ++i) {
    const CRSBinaryImageNode& slot = writable->binaryImages.nodes[i];
    const std::uint64_t base = slot.baseAddress.load();
    // With base 0x10000 and size 0x5000, 0x14FFF matches and 0x15000 does not. An unloaded slot
    // has size 0 and so matches no address.
    if (base == 0 || address < base || address >= base + slot.size) continue;
    node->baseAddress = base;
    node->size = slot.size;
    node->ehFrame = slot.ehFrame;
    node->unwindInfo = slot.unwindInfo;
    node->crashInfo = slot.crashInfo;
    return true;
  }
  return false;
}

bool CRSBinaryImageFindImageForUUID(const char* uuid, CRSBinaryImageDetails* details) {
  if (uuid == nullptr || details == nullptr) return false;
  Known& k = known();
  platform::MutexLock lock(k.mutex);
  for (const auto& [header, known] : k.details) {
    // Comparing 33 characters takes in the terminator, so a longer string with the same 32 digits
    // doesn't match. If several images share a UUID, the lowest header address wins, by map order.
    if (std::strncmp(known.uuidString, uuid, 33) == 0) {
      *details = known;
      return true;
    }
  }
  return false;
}

bool CRSBinaryImageExecutableDetails(CRSBinaryImageDetails* details) {
  struct Walk {
    CRSBinaryImageDetails* details;
    bool found = false;
  } walk{details};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* w = static_cast<Walk*>(data);
        CRSLoadedImage image;
        image.slide = info->dlpi_addr;
        image.programHeaders = info->dlpi_phdr;
        image.programHeaderCount = info->dlpi_phnum;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          // The segment at file offset 0 carries the ELF header. A fixed-address program with
          // slide 0 and vaddr 0x400000 gets header 0x400000; a position-independent one with vaddr
          // 0 gets the slide itself.
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            image.header = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          }
        }
        w->found = CRSBinaryImageFillDetails(image, w->details);
        return 1;  // the main program comes first
      },
      &walk);
  // The slide is reported as 0 although baseAddress includes it. Null details leave found false,
  // so they are not dereferenced here.
  if (walk.found) details->vmaddrSlide = 0;
  return walk.found;
}

bool CRSBinaryImageRecordExecutable(CRSFile* file) {
  CRSBinaryImageDetails details;
  if (!CRSBinaryImageExecutableDetails(&details)) return false;
  // CRSBinaryImageFillDetails sets neither version nor the encrypted flag, so their defaults are
  // written: 0.0.0 twice and false.
  const std::string minimum = CRSMachOVersionString(details.minimumOSVersion);
  const std::string built = CRSMachOVersionString(details.builtSDKVersion);
  CRSFileBeginSection(file, kCRSSectionExecutable);
  CRSFileBeginObject(file);
  CRSFileWriteKeyString(file, "architecture", details.architecture.c_str());
  CRSFileWriteKeyString(file, "uuid", details.uuidString);
  CRSFileWriteKeyUnsigned(file, "base", details.baseAddress);
  CRSFileWriteKeyUnsigned(file, "size", details.size);
  CRSFileWriteKeyBool(file, "encrypted", details.encrypted);
  CRSFileWriteKeyString(file, "minimum_sdk_version", minimum.c_str());
  CRSFileWriteKeyString(file, "built_sdk_version", built.c_str());
  CRSFileEndObject(file);
  CRSFileEndSection(file);
  return true;
}

}  // namespace crash
