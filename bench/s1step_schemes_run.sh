#!/usr/bin/env bash
# The preconditioners of the single-step solve side by side (not run by
# CI): --s1step with its default and with the ninth letters a to d, on
# synthetic data of 100,000 animals, univariate and four traits (animal
# effect NRM, so every equation lies in the sparse rows; the dense
# genotyped block comes with the genotypes of bench/gendata). The line per
# run gives the iterates, the solver's wall time, the total wall and
# processor time, the peak memory and the threads. Runs go in $WORK
# (default /tmp/tarsil-s1schemes), deleted at the end.
#   OMP_NUM_THREADS=4 bash bench/s1step_schemes_run.sh [100k-uni|100k-4 ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 3
WORK=${WORK:-/tmp/tarsil-s1schemes}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100k-uni 100k-4)

for run in "${runs[@]}"; do
  case $run in
    100k-uni) n=100000; t=1 ;;
    100k-4) n=100000; t=4 ;;
    1m-uni) n=1000000; t=1 ;;
    *) echo "unknown run $run"; exit 2 ;;
  esac
  dir=$WORK/$run
  rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  "$root/build/release/bench/gendata" --animals $n --traits $t --seed 1 --out g >/dev/null
  bench_par g $t > g.par
  for letter in "" a b c d; do
    rm -rf s; mkdir s; cp g.par g.ped g.dat s/; cd s
    timed run.log "$root/build/release/tarsil" "--s1step$letter" --batch g.par
    its=$(grep -o 'no. of iterates carried out *[0-9]*' run.log | grep -o '[0-9]*$' || true)
    since=$(grep -o 'since precond *[0-9]* *[0-9.E+-]*' run.log | awk '{print $4}' || true)
    echo "$run --s1step$letter: iterates $its, solver ${since}s, total wall ${wall}s, processor ${user}s, peak ${mem} kB, threads $(bench_threads); $(grep -m1 -E 'Iterative solution|NOT converge' run.log)"
    cd ..
  done
  cd "$root"
  rm -rf "$dir"
done
