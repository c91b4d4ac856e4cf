#!/bin/sh
# Builds the libFuzzer targets with Debian's clang (ASan + UBSan, coverage on every library they use)
# into build-fuzz/, then, with "run SECONDS", runs each for that long on its seed corpus.
#   tools/fuzz/build.sh [run SECONDS]
set -eu
cd "$(dirname "$0")/../.."
here=tools/fuzz
out=build-fuzz
dirs="platform/foundation;platform/dispatch;platform/notifications;platform/system;platform/defaults;platform/keychain;platform/archive;platform/reachability;platform/net;platform/coredata;platform/media;platform/graphics;services/crash;app/data"

cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPL_SANITIZE=ON -DPL_TESTS=OFF -DPL_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_PROJECT_INCLUDE="$PWD/$here/fuzz_targets.cmake" -DPL_DIRS="$dirs" >/dev/null
targets="pl_parser html_text image_decode html_import property_list"
ninja -C "$out" -j4 $(for name in $targets; do printf "fuzz_%s " "$name"; done)

if [ "${1:-}" = run ]; then
  seconds=${2:-60}
  for name in $targets; do
    work="$out/corpus/$name"
    mkdir -p "$work"
    "$out/fuzz_$name" -max_total_time="$seconds" -dict="$here/$name.dict" -artifact_prefix="$out/crash-$name-" \
      "$work" "$here/corpus/$name"
  done
fi
