#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

# The server's Debian packages and those of the tests and benchmarks.
source ./packages.sh
ov_no_default_cluster
ov_install_packages "${OV_RUN_PACKAGES[@]}" "${OV_TEST_PACKAGES[@]}"

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# Line tables only (-g1): the sanitizers' stacks keep their files and lines.
DEBUG_INFO=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON -DOV_WERROR=ON "${DEBUG_INFO[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
# Every test passes on its first run, except those labelled faxline: they run
# a fax line on wall-clock time, and one that a loaded machine made miss a
# protocol timer gets one more try. They mostly wait on the line, so they run
# beside the others, which yield them the processor (nice) so that they keep
# their timers. Both runs read the test lists that ctest -N discovers.
status=0
ctest -N >/dev/null
ctest --output-on-failure -j "$JOBS" --label-regex faxline --repeat until-pass:2 >faxline-tests.log 2>&1 &
faxline_run=$!
nice -n 10 ctest --output-on-failure -j "$JOBS" --label-exclude faxline || status=1
wait "$faxline_run" || status=1
cat faxline-tests.log

# ---- ThreadSanitizer ----------------------------------------------------------
# The tests labelled `threads` once more, in a ThreadSanitizer build of only
# the suites that hold them (target threaded_tests). Every report is written
# to a file and fails the run, also one from a fax-line test that passed on
# its second try. No suppressions.
cd "$ROOT"
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$TSAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_TSAN=ON -DOV_WERROR=ON "${DEBUG_INFO[@]}"
cmake --build "$TSAN_BUILD_DIR" -j "$JOBS" --target threaded_tests
tsan_reports="$(cd "$TSAN_BUILD_DIR" && pwd)/tsan-reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
export TSAN_OPTIONS="log_path=$tsan_reports/report second_deadlock_stack=1"
# These tests mostly wait on lines and timers (under half a core each): two per core.
TSAN_JOBS=${TSAN_JOBS:-$((JOBS * 2))}
# That build compiles only the files of the threaded tests: it must list them all
# (this also discovers the tests that both runs below read).
threaded_tests() { ctest --test-dir "$1" -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
if ! diff <(threaded_tests "$BUILD_DIR") <(threaded_tests "$TSAN_BUILD_DIR"); then
  echo "The ThreadSanitizer build does not hold the threaded tests above" >&2
  status=1
fi
cd "$TSAN_BUILD_DIR"
ctest --output-on-failure -j "$TSAN_JOBS" --label-regex faxline --repeat until-pass:2 >faxline-tests.log 2>&1 &
faxline_run=$!
nice -n 10 ctest --output-on-failure -j "$TSAN_JOBS" --label-regex threads --label-exclude faxline || status=1
wait "$faxline_run" || status=1
cat faxline-tests.log
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "ThreadSanitizer reported $(cat "$tsan_reports"/report* | grep -c '^WARNING: ThreadSanitizer') problem(s)" >&2
  status=1
fi
# ---- end of ThreadSanitizer ----------------------------------------------------
exit "$status"
