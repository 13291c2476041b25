#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the whole suite in the
# normal build and in an AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the thread and event tests (label "tsan") under ThreadSanitizer.
# Ends with CTest's summary of each run; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh || exit 1

CORES=$(nproc 2>/dev/null || echo 2)
TEST_JOBS=$((CORES * 2))
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

declare -a SUMMARIES=()
STATUS=0

# One X server for the whole run, for the GUI tests (label "gui"): Xvfb
# picks a free display and tells it on a descriptor once it accepts
# clients; it is ended by its pid when this script ends. Mesa draws in
# software (llvmpipe); the web engine runs without its sandbox, which it
# refuses to start as root; pixels are 1:1; there is no session bus. The
# server does not reset itself each time its last client leaves, so a test
# starting at that moment meets the same server as every other.
XVFB_PID=""
XVFB_DIR=""
stop_xvfb() {
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
        XVFB_PID=""
    fi
    [ -n "$XVFB_DIR" ] && rm -rf "$XVFB_DIR"
}
trap stop_xvfb EXIT
start_xvfb() {
    XVFB_DIR=$(mktemp -d)
    chmod 700 "$XVFB_DIR"
    mkdir -m 700 "$XVFB_DIR/runtime"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$XVFB_DIR/display" 2>"$XVFB_DIR/xvfb.log" &
    XVFB_PID=$!
    local waited=0
    while [ ! -s "$XVFB_DIR/display" ]; do
        if ! kill -0 "$XVFB_PID" 2>/dev/null || [ "$waited" -ge 300 ]; then
            echo "Xvfb did not start:"
            cat "$XVFB_DIR/xvfb.log"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    export DISPLAY=":$(tr -d '[:space:]' <"$XVFB_DIR/display")"
    export QT_QPA_PLATFORM=xcb
    export LIBGL_ALWAYS_SOFTWARE=1
    export QTWEBENGINE_DISABLE_SANDBOX=1
    export XDG_RUNTIME_DIR="$XVFB_DIR/runtime"
    # No session bus on the test desktop: without an address D-Bus would
    # fork a launcher from a running, threaded test or client, which can
    # hang a sanitizer build.
    export DBUS_SESSION_BUS_ADDRESS="disabled:"
    unset QT_SCALE_FACTOR QT_AUTO_SCREEN_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS
    echo "=== Xvfb on $DISPLAY (pid $XVFB_PID)"
}
if ! start_xvfb; then
    SUMMARIES+=("Xvfb: failed to start, GUI tests will fail")
    STATUS=1
fi

# run_suite <name> <sanitizer> <build target> [ctest args...]
run_suite() {
    local name=$1 sanitize=$2 target=$3
    shift 3
    local dir=build/$name
    echo "=== $name: configure and build"
    if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALE_SANITIZE="$sanitize" \
        -DORVALE_BUILD_BENCH=$([ -z "$sanitize" ] && echo ON || echo OFF) >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log"
        SUMMARIES+=("$name: configure failed")
        STATUS=1
        return
    fi
    if ! cmake --build "$dir" --target "$target" -j "$CORES"; then
        SUMMARIES+=("$name: build failed")
        STATUS=1
        return
    fi
    echo "=== $name: test"
    local log=$dir/ctest.log
    ${CTEST_WRAP:-} ctest --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local summary
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
    SUMMARIES+=("$name: ${summary:-no summary (ctest exit $rc)}")
    [ "$rc" -eq 0 ] || STATUS=1
}

mkdir -p build
run_suite normal "" all
run_suite asan address all
# Some kernels randomise mappings beyond what ThreadSanitizer accepts; run
# its tests without address randomisation where setarch allows it.
if setarch "$(uname -m)" -R true 2>/dev/null; then
    CTEST_WRAP="setarch $(uname -m) -R"
fi
run_suite tsan thread orvale_tsan_tests -L tsan
CTEST_WRAP=""

echo
echo "=== Summary"
for s in "${SUMMARIES[@]}"; do
    echo "$s"
done
# A GUI test that could not reach the X server says only that; the
# server's own messages may say why.
if [ "$STATUS" -ne 0 ] && [ -s "${XVFB_DIR:-/nonexistent}/xvfb.log" ]; then
    echo
    echo "=== Xvfb's messages (last 30 lines)"
    tail -n 30 "$XVFB_DIR/xvfb.log"
fi
exit $STATUS
