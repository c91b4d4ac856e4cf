// Resolving 10,000 frames spread over this binary and libc through the resolver (image table lookup,
// UUID match, translation, dladdr with the step-back rule) against a bare loop of dladdr over the same
// addresses.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "services/crash/capture/binary_images.h"
#include "services/crash/capture/loader.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/symbolication/symbolication.h"

// A function with a known address in this binary; the fixture derives half of its frame addresses
// from it.
extern "C" __attribute__((noinline)) int symbolicationBenchFunction(int value) { return value * 7; }

namespace {

namespace fs = std::filesystem;
constexpr int kFrames = 10000;

// Prepares the input of both benchmarks: it writes a record of the images loaded in this process,
// loads that into the resolver, and then lists the addresses to look up.
struct Fixture {
  std::vector<std::uint64_t> addresses;
  crash::CRSSymbolResolver resolver;

  Fixture() {
    crash::CRSLoader::registerAddImage(crash::CRSBinaryImageAddCallback);
    char pattern[] = "/tmp/crs-symbolication-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path images = root / "binary_images.crsrecord";
    crash::CRSFile out;
    if (!crash::CRSFileInitWithPathMode(&out, images.c_str(), false, false)) std::abort();
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
          crash::CRSLoadedImage image;
          // dlpi_addr is the load bias, the amount added to each p_vaddr to get a run-time
          // address, and not necessarily where the image starts.
          image.slide = info->dlpi_addr;
          image.programHeaders = info->dlpi_phdr;
          image.programHeaderCount = info->dlpi_phnum;
          image.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            // The loadable segment at file offset 0 maps the start of the file, so the ELF header
            // sits at its run-time address. With bias 0 and p_vaddr 0x400000 the header is at
            // 0x400000.
            if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
              image.header = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            }
          }
          crash::CRSBinaryImageDetails details;
          if (image.header != 0 && crash::CRSBinaryImageFillDetails(image, &details)) {
            (void)crash::CRSBinaryImageRecordDetails(static_cast<crash::CRSFile*>(data), true, details);
          }
          // A non-zero return would end dl_iterate_phdr; zero moves on to the next image, even
          // when this one was not recorded.
          return 0;
        },
        &out);
    (void)crash::CRSFileClose(&out);
    // The file is read only after it has been closed, and its directory is removed only after the
    // read.
    if (!resolver.loadBinaryImagesFromFile(images.string())) std::abort();
    fs::remove_all(root);
    const auto own = reinterpret_cast<std::uint64_t>(&symbolicationBenchFunction);
    const auto libc = reinterpret_cast<std::uint64_t>(&std::strlen);
    // Even i gives own+1, +3, +5, +7 and odd i gives libc+2, +4, +6, +8, so eight addresses repeat
    // through the list. The extra 1 keeps each past the function's entry, so stepping back one
    // byte still lands inside the function.
    for (int i = 0; i < kFrames; ++i) addresses.push_back((i % 2 == 0 ? own : libc) + 1 + (i % 8));
  }
};

// Built on first use and shared by both benchmarks, so they look up the same addresses. Each
// fetches it before its loop, which keeps the construction untimed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResolverFrames(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (std::uint64_t address : f.addresses) {
      // A fresh frame for each address, so no result carries over from the previous lookup.
      crash::CRSSymbolFrame frame;
      frame.address = address;
      benchmark::DoNotOptimize(f.resolver.updateStackFrame(frame));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ResolverFrames)->Unit(benchmark::kMillisecond);

void BM_BareDladdr(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (std::uint64_t address : f.addresses) {
      Dl_info info{};
      benchmark::DoNotOptimize(::dladdr(reinterpret_cast<void*>(address), &info));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareDladdr)->Unit(benchmark::kMillisecond);

}  // namespace
