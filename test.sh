#!/bin/sh
# Installs what is missing, builds, and runs every test in the normal build
# and under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# concurrency stress tests under ThreadSanitizer and the packet-path fuzzer
# for a bounded time.
set -e
cd "$(dirname "$0")"
./tools/setup-deps
jobs=$(nproc 2>/dev/null || echo 2)
for preset in debug asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -R 'Stress'

# The packet-path fuzzer (libFuzzer, clang, with ASan+UBSan) for a bounded time.
# Packets stay queued between inputs by design, so leak detection is off.
# tests/fuzz/seeds holds valid HTTP, FTP and TFTP exchanges to start from.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target packet_path_fuzz
mkdir -p build/fuzz/corpus
./build/fuzz/packet_path_fuzz -max_total_time="${KORVO_FUZZ_SECONDS:-60}" -detect_leaks=0 \
    -print_final_stats=1 build/fuzz/corpus tests/fuzz/seeds
