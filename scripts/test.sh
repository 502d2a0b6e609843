#!/usr/bin/env bash
# Installs the dependencies, builds both configurations and runs the whole
# test suite on each. This is what CI runs.
#
# The number of parallel jobs follows the cores and the memory available
# (scripts/jobs.sh), read afresh before each build and each test run: a
# compile of a test file of the checked build (bound checks, sanitizers)
# takes up to 1.6 GB, of the optimised build up to 0.6 GB; a test of the
# checked build runs under the address sanitizer and takes up to 0.9 GB.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
bash scripts/install-deps.sh
declare -A compile_mb=([checked]=1700 [release]=700)
declare -A test_mb=([checked]=1000 [release]=400)
for preset in checked release; do
  jobs=$(parallel_jobs "${compile_mb[$preset]}")
  echo "=== $preset: configure and build ($jobs jobs)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
status=0
failed=()
# The program's runs in the tests share the cores among the tests that run
# at a time, two threads each at least, unless the environment sets
# OMP_NUM_THREADS: with about as many tests at a time as cores, a run that
# took every core would put tens of threads on each, and with few tests at
# a time (little memory) two threads a run would leave most cores idle. The
# tests of thread counts set or clear OMP_NUM_THREADS themselves.
threads_set=${OMP_NUM_THREADS:-}
for preset in checked release; do
  jobs=$(parallel_jobs "${test_mb[$preset]}")
  export OMP_NUM_THREADS=${threads_set:-$(threads_per_job "$jobs")}
  echo "=== $preset: tests ($jobs at a time, $OMP_NUM_THREADS threads a run)"
  ctest --preset "$preset" -j "$jobs" || { status=1; failed+=("$preset"); }
done
# The tests that failed, with their output, last: where a log keeps only
# its end, this is what it keeps. Each runs once more, alone; the status
# stays that of the first run.
summary=()
for preset in "${failed[@]}"; do
  echo "=== $preset: the tests that failed"
  cat "build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
  echo "=== $preset: the same tests again, one at a time, with their output"
  rerun="build/$preset/Testing/rerun.log"
  if ctest --preset "$preset" --rerun-failed --output-on-failure -j 1 > "$rerun" 2>&1; then
    summary+=("=== $preset: every failed test passed when run again alone")
  else
    summary+=("=== $preset: failed again when run alone: $(grep -E '^[[:space:]]+[0-9]+ - ' "$rerun" | tr -s ' \n' ' ' || true)")
  fi
  tail -n 400 "$rerun"
done
for line in "${summary[@]}"; do echo "$line"; done
exit $status
