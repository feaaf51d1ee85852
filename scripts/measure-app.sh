#!/usr/bin/env bash
# Measures the running program (start-up to first frame, CPU share and resident memory idle and while
# connected and playing) and prints the figures. A release build trusts the system store alone and so
# cannot reach the test service: this builds the program in an optimised test configuration of its own
# ("Measure": -O2 like a release, trusting a throw-away test CA, the live code "127" at 127.0.0.1),
# used for nothing else, and the status endpoint's cost (bench/status_endpoint.py). Needs the test audio
# server (scripts/test.sh starts it before calling this).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${1:-$root/build}"
tree="$build_root/measure"
venv="$build_root/venv"
port="${TESSALINE_MEASURE_PORT:-47444}"  # another checkout measuring at once gives its own
"$venv/bin/python" "$root/tests/link/timecode_service.py" pki "$tree/pki"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Measure \
  -DCMAKE_CXX_FLAGS_MEASURE="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_MEASURE="-O2 -g -DNDEBUG" \
  -DTESSALINE_SERVICE_DOMAIN_SUFFIX=.0.0.1 -DTESSALINE_SERVICE_PORT=$port \
  -DTESSALINE_TRUST_TEST_CA=ON -DTESSALINE_TEST_CA_FILE="$tree/pki/ca.pem" >/dev/null
cmake --build "$tree" -j "$(nproc)" --target TessalineConnector
"$venv/bin/python" "$root/bench/app_footprint.py" --app "$tree/TessalineConnector" \
  --service "$root/tests/link/timecode_service.py" --python "$venv/bin/python" --pki "$tree/pki" --port $port \
  --logs "$tree/logs"
# The status endpoint's cost and latency without a window; the LTC decoder comes from the test tree.
if [ -x "$build_root/asan/tests/app/ltc_scan" ]; then
  "$venv/bin/python" "$root/bench/status_endpoint.py" --app "$tree/TessalineConnector" \
    --ltc-scan "$build_root/asan/tests/app/ltc_scan" --service "$root/tests/link/timecode_service.py" \
    --python "$venv/bin/python" --pki "$tree/pki" --port $port --logs "$tree/logs"
fi
