// A small library for the image-tracking tests: loaded, looked up by a function, unloaded.
extern "C" __attribute__((visibility("default"), noinline)) int crashTestImageFunction(int value) {
  return value * 3 + 1;
}
