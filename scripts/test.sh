#!/usr/bin/env bash
# Installs what is missing (test services too), builds, and runs every test: the unit and integration
# tests under AddressSanitizer and UndefinedBehaviorSanitizer (those of the threaded code once more under
# ThreadSanitizer), the fuzzers for a bounded time, and the benchmarks in an optimised build (they print
# figures; they do not judge).
#   scripts/test.sh                 everything, as CI runs it
#   scripts/test.sh --only LABEL    the quick loop: in the same ASan tree, only what the tests of one CTest
#                                   label run (the target tests_LABEL), the services that label needs, and
#                                   those tests
set -euo pipefail
only_label=""
case "${1:-}" in
  "") ;;
  --only)
    only_label="${2:-}"
    if [ -z "$only_label" ] || [ $# -ne 2 ]; then echo "usage: $0 [--only LABEL]" >&2; exit 2; fi ;;
  *) echo "usage: $0 [--only LABEL]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="$root/build"
mkdir -p "$build_root"
"$root/scripts/install-deps.sh" --test --venv "$build_root/venv"

jobs=$(nproc)
venv="$build_root/venv"

# Services for the tests: each file in scripts/test-services starts one and registers its stop.
exit_actions=()
on_test_exit() { exit_actions+=("$1"); }
run_exit_actions() { local a; for a in "${exit_actions[@]}"; do eval "$a" || true; done; }
trap run_exit_actions EXIT

echo "== Tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
# This tree's program reaches the live code "127" at 127.0.0.1, UDP 47443, where the end-to-end test
# serves the timecode (the link tests give their own host and port), and trusts the test service's CA.
# TESSALINE_TEST_SERVICE_PORT gives another port, so that two checkouts can run their tests at once.
service_port="${TESSALINE_TEST_SERVICE_PORT:-47443}"
cmake -S "$root" -B "$build_root/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTESSALINE_SANITIZE=ON -DTESSALINE_BUILD_TESTS=ON -DTESSALINE_WERROR=ON -DTESSALINE_TRUST_TEST_CA=ON \
  -DTESSALINE_TEST_VENV="$build_root/venv" \
  -DTESSALINE_SERVICE_DOMAIN_SUFFIX=.0.0.1 -DTESSALINE_SERVICE_PORT="$service_port" >/dev/null
if [ -n "$only_label" ]; then
  # tests/CMakeLists.txt makes one target for each label (listed in tests/labels.txt): its test binaries
  # and what its tests run.
  if ! grep -qxF "$only_label" "$build_root/asan/tests/labels.txt"; then
    echo "no test carries the label $only_label" >&2
    exit 1
  fi
  cmake --build "$build_root/asan" -j "$jobs" --target "tests_$only_label"
else
  cmake --build "$build_root/asan" -j "$jobs"
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
# Each service names the labels whose tests need it on its line "# Needed by the labels: ..."; the quick
# loop starts only those of its label.
needed_by_label() {
  sed -n 's/^# Needed by the labels: //p' "$1" | tr ' ' '\n' | grep -qxF "$2"
}
for service in "$root"/scripts/test-services/*.sh; do
  [ -e "$service" ] || continue
  if [ -n "$only_label" ] && ! needed_by_label "$service" "$only_label"; then
    continue
  fi
  # shellcheck source=/dev/null
  source "$service"
done
if [ -n "$only_label" ]; then
  ctest --test-dir "$build_root/asan" --output-on-failure -j "$jobs" --timeout 300 -L "^${only_label}\$" \
    | tee "$build_root/ctest-$only_label.log"
  tests_passed=$(grep -cE 'Test +#[0-9]+: .* Passed' "$build_root/ctest-$only_label.log" || true)
  tests_skipped=$(grep -cE 'Test +#[0-9]+: .*(\*\*\*Skipped|Not Run)' "$build_root/ctest-$only_label.log" || true)
  [ $((tests_passed + tests_skipped)) -gt 0 ] || { echo "no test carries the label $only_label" >&2; exit 1; }
  echo "ctest -L $only_label: $tests_passed passed, 0 failed, $tests_skipped skipped"
  exit 0
fi
ctest --test-dir "$build_root/asan" --output-on-failure -j "$jobs" --timeout 300 | tee "$build_root/ctest.log"
tests_passed=$(grep -cE 'Test +#[0-9]+: .* Passed' "$build_root/ctest.log" || true)
tests_skipped=$(grep -cE 'Test +#[0-9]+: .*(\*\*\*Skipped|Not Run)' "$build_root/ctest.log" || true)

echo "== Tests under ThreadSanitizer (the threaded labels)"
# The code that runs on more than one thread: the tests of the labels in TESSALINE_THREADED_LABELS
# (tests/CMakeLists.txt: the live link, the render and audio output paths, the shell that hands work
# between its threads), which the target threaded_tests builds. Same services as above; the end-to-end
# tests stay out (this tree does not reach the test service), and so does the check that reconfigures a tree.
tsan_started=$SECONDS
cmake -S "$root" -B "$build_root/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
  -DTESSALINE_SANITIZE_THREAD=ON -DTESSALINE_BUILD_TESTS=ON -DTESSALINE_WERROR=ON -DTESSALINE_TRUST_TEST_CA=ON \
  -DTESSALINE_TEST_VENV="$build_root/venv" >/dev/null
cmake --build "$build_root/tsan" -j "$jobs" --target threaded_tests
threaded_labels=$(sed -n 's/^TESSALINE_THREADED_LABELS:STRING=//p' "$build_root/tsan/CMakeCache.txt")
# Reports from inside the audio server's client libraries are suppressed by name (tests/tsan.supp); any
# other report fails its test.
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:second_deadlock_stack=1" \
  ctest --test-dir "$build_root/tsan" --output-on-failure -j "$jobs" --timeout 600 \
  -L "^(${threaded_labels//;/|})\$" -E '^link_trust_configuration$' | tee "$build_root/ctest-tsan.log"
tests_passed=$((tests_passed + $(grep -cE 'Test +#[0-9]+: .* Passed' "$build_root/ctest-tsan.log" || true)))
tests_skipped=$((tests_skipped + $(grep -cE 'Test +#[0-9]+: .*(\*\*\*Skipped|Not Run)' "$build_root/ctest-tsan.log" || true)))
echo "ThreadSanitizer stage: $((SECONDS - tsan_started)) s"

echo "== Fuzzing (libFuzzer, bounded)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build_root/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSALINE_FUZZ=ON >/dev/null
cmake --build "$build_root/fuzz" -j "$jobs"
"$root/scripts/fuzz.sh" "$build_root/fuzz" "${FUZZ_SECONDS:-60}"

echo "== Benchmarks (optimised build)"
cmake -S "$root" -B "$build_root/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSALINE_BUILD_BENCH=ON >/dev/null
cmake --build "$build_root/release" -j "$jobs"
for bench in "$build_root"/release/bench/*_bench; do
  "$bench" --benchmark_min_time=0.2
done

echo "== Package (Debian package: lintian, desktop entry, metainfo, install, run, purge)"
deb=$("$root/scripts/package.sh" | tail -n1)
echo "$deb: $(du -k "$deb" | cut -f1) kB"
/usr/bin/python3 "$root/tests/package/package_test.py" "$deb" "$build_root/package/artifacts"

echo "== Program footprint (optimised test build)"
"$root/scripts/measure-app.sh" "$build_root"

# The stages above stop the script on any failure; reaching here means every test passed.
echo "ctest: $tests_passed passed, 0 failed, $tests_skipped skipped"
