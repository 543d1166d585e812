#!/bin/sh
# Installs what is missing, builds, and runs the main job.
set -e
cd "$(dirname "$0")"
./tools/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target korvo-host
exec ./build/release/korvo-host --demo "$@"
