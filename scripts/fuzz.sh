#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time over its seed corpus; any finding fails.
#   scripts/fuzz.sh BUILD_DIR SECONDS_TOTAL
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
total="$2"
targets=("$build"/fuzz/*_fuzz)
per_target=$(( total / ${#targets[@]} ))
[ "$per_target" -ge 5 ] || per_target=5
for target in "${targets[@]}"; do
  name="$(basename "$target" _fuzz)"
  corpus="$build/fuzz/corpus-$name"
  mkdir -p "$corpus" "$build/fuzz/findings"
  echo "fuzzing $name for ${per_target}s"
  # A datagram of any content may never make the receive path take more than a small, fixed amount
  # of memory in one allocation; the other targets keep the process-wide limit.
  malloc_limit=2048
  [ "$name" = datagram ] && malloc_limit=1
  # New inputs go to the build tree's corpus; the seeds in the repository stay as they are.
  "$target" -max_total_time="$per_target" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb="$malloc_limit" \
    -artifact_prefix="$build/fuzz/findings/$name-" -print_final_stats=1 \
    "$corpus" "$root/fuzz/seeds/$name" 2>&1 | tail -n 12
done
