#!/usr/bin/env bash
# Runs every libFuzzer target named fuzz_<group>_* for SECONDS each. A target's seeds live in
# <its source folder>/fuzz/<target>/; new inputs found go to build-fuzz/corpus/<target>/.
set -euo pipefail
build=${1:?build folder}
group=${2:?group}
secs=${3:-60}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
found=0
while IFS= read -r bin; do
  found=1
  name=$(basename "$bin")
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz/$name" -print | head -n 1)
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${secs}s (seeds: ${seeds:-none})"
  # QUORBEX_FUZZ_SEED fixes the fuzzer's random seed, so that a short run (CI's) is repeatable.
  "$bin" -max_total_time="$secs" -print_final_stats=1 ${QUORBEX_FUZZ_SEED:+-seed="$QUORBEX_FUZZ_SEED"} \
    "$corpus" ${seeds:+"$seeds"}
done < <(find "$build" -type f -perm -u+x -name "fuzz_${group}_*" | sort)
if [ "$found" = 0 ]; then
  echo "fuzz: no target fuzz_${group}_* in $build" >&2
  exit 2
fi
