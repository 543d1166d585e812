#!/bin/sh
# Installs what is missing, builds, and runs every test in the normal build
# and under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# concurrency stress tests under ThreadSanitizer.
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
