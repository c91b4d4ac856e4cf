// A library for the symbolication tests: its function's address is recorded, then resolved by name.
extern "C" __attribute__((visibility("default"), noinline)) int symbolicationLibraryFunction(int value) {
  return value * 5 + 2;
}
