#!/usr/bin/env bash
# Installs what is needed, builds the tests' stand-in workstation server and
# starts it on 127.0.0.1 (port 8080 unless --port says otherwise; --tls and
# the stand-in's other options are passed on). It prints the address to give
# the client and runs until Ctrl-C (or Ctrl-D in its terminal); started in
# the background or from a script, until it gets SIGINT or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >&2
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target orvale-standin-server -j "$(nproc 2>/dev/null || echo 2)" >&2
case " $* " in
  *" --port "*) exec build/normal/tests/support/programs/orvale-standin-server "$@" ;;
  *) exec build/normal/tests/support/programs/orvale-standin-server --port 8080 "$@" ;;
esac
