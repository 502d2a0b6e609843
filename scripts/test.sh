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
for preset in checked release; do
  jobs=$(parallel_jobs "${test_mb[$preset]}")
  echo "=== $preset: tests ($jobs at a time)"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
