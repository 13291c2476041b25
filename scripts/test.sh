#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the whole suite in the
# normal build; in an AddressSanitizer + UndefinedBehaviorSanitizer build
# every non-GUI case and the GUI and end-to-end cases labelled "asan-gui"
# (the set that reaches every GUI class and outside input, see
# cmake/OrvaleTesting.cmake); and the thread and event tests (label "tsan")
# under ThreadSanitizer. The three builds are made one after the other, and
# their tests run together in one CTest run.
# Prints the time of each phase, ends with CTest's summary, each build's
# share of it and the phase times; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -a SUMMARIES=()
declare -a TIMES=()
STATUS=0
# phase_time <what> <start, from date +%s>
phase_time() {
    local secs=$(($(date +%s) - $2))
    local line
    line=$(printf '%-32s %4d min %02d s' "$1" $((secs / 60)) $((secs % 60)))
    echo "=== time: $line"
    TIMES+=("$line")
}
RUN_START=$(date +%s)

START=$(date +%s)
./scripts/install-deps.sh || exit 1
phase_time "install" "$START"

CORES=$(nproc 2>/dev/null || echo 2)
# Three test slots a core (a GUI case takes two): the GUI and end-to-end
# cases spend much of their time waiting on their web engines and peers.
TEST_JOBS=$((CORES * 3))
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# The tests' precompiled headers go through the compiler cache too.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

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

# build_variant <name> <sanitizer> <build target>: configures and builds
# build/<name>; on success the variant's tests join the run (BUILT).
declare -a BUILT=()
build_variant() {
    local name=$1 sanitize=$2 target=$3
    local dir=build/$name
    echo "=== $name: configure and build"
    local start
    start=$(date +%s)
    # Line tables only (-g1): stack traces keep file and line.
    if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALE_SANITIZE="$sanitize" \
        -DORVALE_DEBUG_INFO=lines \
        -DORVALE_BUILD_BENCH=$([ -z "$sanitize" ] && echo ON || echo OFF) >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log"
        SUMMARIES+=("$name: configure failed")
        STATUS=1
        return
    fi
    grep -E "network namespaces|share the machine's network" "$dir.configure.log"
    if ! cmake --build "$dir" --target "$target" -j "$CORES"; then
        phase_time "$name: configure + build" "$start"
        SUMMARIES+=("$name: build failed")
        STATUS=1
        return
    fi
    phase_time "$name: configure + build" "$start"
    BUILT+=("$name")
}

mkdir -p build
build_variant normal "" all
build_variant asan address all
build_variant tsan thread orvale_tsan_tests

# The built variants' tests run in one CTest run, so that the cores stay
# busy while GUI cases wait on their web engines (and where cases that
# share a fixed port take turns, their resource locks hold across the
# variants). The sanitizer builds' test names start with "asan/" and
# "tsan/"; the ThreadSanitizer build registers only its own set (label
# "tsan").
if [ "${#BUILT[@]}" -gt 0 ]; then
    echo "=== test: ${BUILT[*]}"
    START=$(date +%s)
    RUN_DIR=build/all-variants
    mkdir -p "$RUN_DIR"
    {
        echo "# Written by scripts/test.sh: the tests of the built variants."
        for name in "${BUILT[@]}"; do
            echo "subdirs([==[$PWD/build/$name]==])"
        done
    } >"$RUN_DIR/CTestTestfile.cmake"
    # The programs' case listings, made when CTest reads the tests of a
    # program linked anew: on every core, a directory of tests each (the
    # largest first), not one program after another as the run starts.
    for name in "${BUILT[@]}"; do
        find "build/$name/tests" -name CTestTestfile.cmake -exec grep -c '^include' {} +
    done | awk -F: '$2 > 0 { print $2, $1 }' | sort -rn | while read -r _ file; do dirname "$file"; done |
        xargs -r -P "$CORES" -I{} ctest --test-dir {} -N >/dev/null
    LOG=$RUN_DIR/ctest.log
    ctest --test-dir "$RUN_DIR" -j "$TEST_JOBS" --output-on-failure --no-tests=error 2>&1 | tee "$LOG"
    RC=${PIPESTATUS[0]}
    phase_time "test: ${BUILT[*]}" "$START"
    SUMMARY=$(grep -E '^[0-9]+% tests passed' "$LOG" | tail -1)
    SUMMARIES+=("all: ${SUMMARY:-no summary (ctest exit $RC)}")
    # Each variant's share of CTest's per-test lines ("12/930 Test #12:
    # asan/Suite.Case ....   Passed   0.52 sec").
    for name in "${BUILT[@]}"; do
        SUMMARIES+=("$name: $(awk -v variant="$name" '
            match($0, /Test +#[0-9]+: [^ ]+/) {
                test = substr($0, RSTART, RLENGTH); sub(/^Test +#[0-9]+: /, "", test)
                v = "normal"
                if (test ~ /^asan\//) v = "asan"
                if (test ~ /^tsan\//) v = "tsan"
                if (v != variant) next
                total++
                if ($0 ~ / Passed +[0-9.]+ sec/) passed++
                else if ($0 ~ /Skipped/) skipped++
                else failed++
            }
            END { printf "%d tests: %d passed, %d failed, %d skipped", total, passed, failed, skipped }' "$LOG")")
    done
    [ "$RC" -eq 0 ] || STATUS=1
fi

echo
echo "=== Summary"
for s in "${SUMMARIES[@]}"; do
    echo "$s"
done
echo
echo "=== Times ($(nproc 2>/dev/null || echo '?') cores)"
for t in "${TIMES[@]}"; do
    echo "$t"
done
phase_time "in all" "$RUN_START"
# A GUI test that could not reach the X server says only that; the
# server's own messages may say why.
if [ "$STATUS" -ne 0 ] && [ -s "${XVFB_DIR:-/nonexistent}/xvfb.log" ]; then
    echo
    echo "=== Xvfb's messages (last 30 lines)"
    tail -n 30 "$XVFB_DIR/xvfb.log"
fi
exit $STATUS
