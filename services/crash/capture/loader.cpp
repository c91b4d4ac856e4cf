/*
 * Tracks which ELF images are mapped and tells one add and one remove callback about changes. A
 * scan lists the images through dl_iterate_phdr, and rescanLocked compares that list with the
 * known map, keyed by header address. Opening, closing and explicit rescans share this path, while
 * registering the add callback replays the whole list. One mutex guards the callbacks and the map
 * and is held during callbacks, so a callback that re-enters the loader would deadlock.
 */
#include "services/crash/capture/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <vector>

#include "platform/foundation/thread_annotations.h"

namespace crash {

namespace {

struct LoaderState {
  platform::Mutex mutex;
  CRSLoaderCallback add PL_GUARDED_BY(mutex) = nullptr;
  CRSLoaderCallback remove PL_GUARDED_BY(mutex) = nullptr;
  std::map<std::uint64_t, CRSLoadedImage> known PL_GUARDED_BY(mutex);
};

LoaderState& state() {
  static LoaderState* instance = new LoaderState;  // callbacks may run during exit
  return *instance;
}

std::string executablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

CRSLoadedImage describe(const dl_phdr_info* info, bool first) {
  CRSLoadedImage image;
  image.slide = info->dlpi_addr;
  image.programHeaders = info->dlpi_phdr;
  image.programHeaderCount = info->dlpi_phnum;
  std::uint64_t lowest = UINT64_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // The segment at file offset 0 contains the ELF header. With load bias 0 and p_vaddr 0x400000
    // the header is at 0x400000; with p_vaddr 0 it is at the bias itself.
    if (ph.p_offset == 0) image.header = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_vaddr < lowest) lowest = ph.p_vaddr;
  }
  if (image.header == 0 && lowest != UINT64_MAX) image.header = info->dlpi_addr + lowest;
  const char* name = info->dlpi_name;
  image.path = name != nullptr && name[0] != 0 ? name : (first ? executablePath() : std::string());
  return image;
}

// Every mapped image, the main program first. Program headers live in the mapped images themselves.
std::vector<CRSLoadedImage> currentImages() {
  std::vector<CRSLoadedImage> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* list = static_cast<std::vector<CRSLoadedImage>*>(data);
        // The list is empty only for the first image, the main program, whose name the loader
        // leaves blank; describe then asks /proc/self/exe.
        list->push_back(describe(info, list->empty()));
        return 0;
      },
      &images);
  return images;
}

// Known entries outlive the mapping, and the program headers lie inside it, so the stored copy
// must not keep that pointer.
CRSLoadedImage withoutHeaders(CRSLoadedImage image) {
  image.programHeaders = nullptr;
  image.programHeaderCount = 0;
  return image;
}

void rescanLocked(LoaderState& s) PL_REQUIRES(s.mutex) {
  const std::vector<CRSLoadedImage> images = currentImages();
  std::map<std::uint64_t, bool> seen;
  for (const CRSLoadedImage& image : images) {
    seen[image.header] = true;
    if (s.known.count(image.header) != 0) continue;
    s.known.emplace(image.header, withoutHeaders(image));
    if (s.add != nullptr) s.add(image);
  }
  std::vector<CRSLoadedImage> gone;
  for (auto it = s.known.begin(); it != s.known.end();) {
    if (seen.count(it->first) == 0) {
      // Copied out before erasing, since the remove callback still needs the image's path and
      // addresses.
      gone.push_back(it->second);
      it = s.known.erase(it);
    } else {
      ++it;
    }
  }
  if (s.remove != nullptr) {
    for (const CRSLoadedImage& image : gone) s.remove(image);
  }
}

}  // namespace

void CRSLoader::registerAddImage(CRSLoaderCallback callback) {
  LoaderState& s = state();
  platform::MutexLock lock(s.mutex);
  s.add = callback;
  // Replay: every image mapped now, in load order.
  for (const CRSLoadedImage& image : currentImages()) {
    // Recording replayed images keeps the next rescan from reporting them again. Images already
    // known are still replayed, so a newly set callback gets the full list.
    if (s.known.count(image.header) == 0) s.known.emplace(image.header, withoutHeaders(image));
    if (s.add != nullptr) s.add(image);
  }
}

void CRSLoader::registerRemoveImage(CRSLoaderCallback callback) {
  LoaderState& s = state();
  platform::MutexLock lock(s.mutex);
  s.remove = callback;
}

void* CRSLoader::open(const char* path, int flags) {
  void* handle = ::dlopen(path, flags);
  // One dlopen can also map dependencies; comparing the whole list reports each of them.
  rescan();
  return handle;
}

int CRSLoader::close(void* handle) {
  const int result = ::dlclose(handle);
  // dlclose may only drop a reference; the image is then still mapped and no removal is reported.
  rescan();
  return result;
}

void CRSLoader::rescan() {
  LoaderState& s = state();
  platform::MutexLock lock(s.mutex);
  rescanLocked(s);
}

void CRSLoader::resetForTesting() {
  LoaderState& s = state();
  platform::MutexLock lock(s.mutex);
  s.add = nullptr;
  s.remove = nullptr;
  s.known.clear();
}

}  // namespace crash
