#!/usr/bin/env bash
# Whole average-information REML analyses of synthetic data (not run by CI):
# 100,000 animals univariate and four traits, 1,000,000 animals univariate
# with a sire pool of 200 per generation. Each run goes in its own folder
# under $WORK (default /tmp/tarsil-aireml); the line printed per run gives
# the iterates, the wall-clock and processor time, the peak memory and the
# threads, and Iterates holds the time of every iterate.
#   bash bench/aireml_run.sh [100k-uni|100k-4|1m-uni ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-aireml}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100k-uni 100k-4 1m-uni)

for run in "${runs[@]}"; do
  case $run in
    100k-uni) n=100000; t=1; extra=() ;;
    100k-4) n=100000; t=4; extra=() ;;
    1m-uni) n=1000000; t=1; extra=(--sires-per-generation 200) ;;
    *) echo "unknown run $run"; exit 2 ;;
  esac
  dir=$WORK/$run
  rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  "$root/build/release/bench/gendata" --animals $n --traits $t --seed 1 --out g "${extra[@]}" >/dev/null
  bench_par g $t > g.par
  timed run.log "$root/build/release/tarsil" --aireml --batch g.par
  its=$(grep -c '^AI' Iterates || true)
  echo "$run: AI records $its, wall ${wall}s, processor ${user}s, peak ${mem} kB, threads $(bench_threads); $(tail -1 run.log)"
  cd "$root"
done
