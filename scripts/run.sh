#!/usr/bin/env bash
# Installs what is needed, builds the client and starts it. Arguments are
# passed to the client (a server address, options).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target orvale-client -j "$(nproc 2>/dev/null || echo 2)"
exec build/normal/Contents/MacOS/orvale-client "$@"
