#!/usr/bin/env bash
# Runs every libFuzzer target named fuzz_<group>_* for SECONDS each. A target's seeds live in
# <its source folder>/fuzz/<target>/; new inputs found go to build-fuzz/corpus/<target>/.
# Each fuzzer is one process on one core, so the targets run side by side, as many at a time as
# there are cores (QUORBEX_FUZZ_JOBS overrides): the run takes SECONDS per batch instead of SECONDS
# per target. A target's output is printed in one piece once it ends.
set -euo pipefail
build=${1:?build folder}
group=${2:?group}
secs=${3:-60}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QUORBEX_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

mapfile -t bins < <(find "$build" -type f -perm -u+x -name "fuzz_${group}_*" | sort)
if [ ${#bins[@]} -eq 0 ]; then
  echo "fuzz: no target fuzz_${group}_* in $build" >&2
  exit 2
fi

run_one() {
  local bin=$1 name seeds corpus
  name=$(basename "$bin")
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz/$name" -print | head -n 1)
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${secs}s (seeds: ${seeds:-none})"
  # QUORBEX_FUZZ_SEED fixes the fuzzer's random seed, so that a short run (CI's) is repeatable.
  "$bin" -max_total_time="$secs" -print_final_stats=1 ${QUORBEX_FUZZ_SEED:+-seed="$QUORBEX_FUZZ_SEED"} \
    "$corpus" ${seeds:+"$seeds"}
}

# Start targets while fewer than $jobs run; report each one (in start order) as soon as it and every
# target before it have ended, so the log reads as if they had run one after another.
pids=() names=() failed=0 next=0 shown=0
report() {
  while [ "$shown" -lt "$next" ]; do
    local pid=${pids[$shown]}
    [ -e "$logs/$shown.rc" ] || return 0
    wait "$pid" 2>/dev/null || true
    cat "$logs/$shown.log"
    local rc
    rc=$(cat "$logs/$shown.rc")
    if [ "$rc" != 0 ]; then
      echo "fuzz: ${names[$shown]} failed (status $rc)" >&2
      failed=1
    fi
    shown=$((shown + 1))
  done
}
running() {
  local n=0 i
  for ((i = shown; i < next; i++)); do [ -e "$logs/$i.rc" ] || n=$((n + 1)); done
  echo "$n"
}
while [ "$next" -lt ${#bins[@]} ] || [ "$shown" -lt "$next" ]; do
  if [ "$next" -lt ${#bins[@]} ] && [ "$(running)" -lt "$jobs" ]; then
    i=$next
    names[i]=$(basename "${bins[i]}")
    ( set +e; run_one "${bins[i]}" > "$logs/$i.log" 2>&1; echo $? > "$logs/$i.rc.tmp"
      mv "$logs/$i.rc.tmp" "$logs/$i.rc" ) &
    pids[i]=$!
    next=$((next + 1))
    continue
  fi
  report
  [ "$shown" -lt "$next" ] && sleep 0.5
done
exit "$failed"
