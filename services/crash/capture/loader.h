// The loader layer the image tracker listens to: which ELF images this process has mapped, with
// add/remove callbacks. Registering the add callback replays every image loaded so far
// (dl_iterate_phdr) on the caller's thread. Later changes arrive through this layer's own `open` and
// `close` (dlopen/dlclose, then a rescan) and through an explicit `rescan()` for loads it did not make.
// Callbacks run on the thread that caused the change, one at a time (a mutex serialises rescans); they
// must not call back into the loader. Ordinary threads only.
#pragma once

#include <link.h>

#include <cstdint>
#include <string>

namespace crash {

struct CRSLoadedImage {
  std::uint64_t header;  // address of the ELF header
  std::uint64_t slide;   // load bias
  std::string path;      // file path ("" when the image has no file, such as the vDSO)
  const ElfW(Phdr) * programHeaders = nullptr;  // valid during an add callback only
  std::uint16_t programHeaderCount = 0;
};

using CRSLoaderCallback = void (*)(const CRSLoadedImage& image);

class CRSLoader {
 public:
  // Replays the loaded images to `callback`, then reports later loads to it. One add callback.
  static void registerAddImage(CRSLoaderCallback callback);
  // Later unloads; the image is no longer mapped (programHeaders is null).
  static void registerRemoveImage(CRSLoaderCallback callback);
  // dlopen / dlclose, then a rescan.
  static void* open(const char* path, int flags);
  static int close(void* handle);
  // Compares the mapped images with the known ones and reports the difference.
  static void rescan();
  // Forgets the callbacks and the known images (tests).
  static void resetForTesting();
};

}  // namespace crash
