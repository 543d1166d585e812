#!/bin/sh
# Installs what is missing, builds, and runs every test in the normal build
# and under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer every test but the real-time ones (whose time bounds say
# nothing there), and the packet-path and control-socket fuzzers for a
# bounded time each.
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
ctest --preset tsan -j "$jobs" -LE realtime

# The packet-path fuzzer (libFuzzer, clang, with ASan+UBSan) for a bounded time.
# Packets stay queued between inputs by design, so leak detection is off.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target packet_path_fuzz control_socket_fuzz
mkdir -p build/fuzz/corpus
# New inputs go to build/fuzz/corpus; tests/fuzz/seeds starts the LAN-mode
# frames and the HTTP, FTP and TFTP exchanges off, the dictionary holds
# their tokens.
./build/fuzz/packet_path_fuzz -max_total_time="${KORVO_FUZZ_SECONDS:-60}" -detect_leaks=0 \
    -dict=tests/fuzz/packet_path.dict -print_final_stats=1 build/fuzz/corpus tests/fuzz/seeds

# The control-socket fuzzer: client bytes through the host's frame reader and
# request runner into korvo's dispatcher, from a seed corpus (a request of
# every command code, a few conversations) that it writes itself.
mkdir -p build/fuzz/control_corpus
KORVO_FUZZ_SEED_DIR=build/fuzz/control_corpus ./build/fuzz/control_socket_fuzz \
    -max_total_time="${KORVO_CONTROL_FUZZ_SECONDS:-${KORVO_FUZZ_SECONDS:-60}}" -max_len=8192 \
    -print_final_stats=1 build/fuzz/control_corpus
