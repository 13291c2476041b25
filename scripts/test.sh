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
exit $STATUS
