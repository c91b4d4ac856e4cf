// A program that commits the fault its argument names (tests/support/child_fault_triggers.h).
#include <cstdio>

#include "tests/support/child_fault_triggers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: child-fault-helper heap-overflow|leak|undefined|signal|terminated|chatter\n", stderr);
    return 2;
  }
  return childfaults::commit(argv[1], false);
}
