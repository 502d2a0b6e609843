#!/usr/bin/env bash
# Whole iterative-solution runs (--solvit) on synthetic data (not run by
# CI): 1,000,000 animals univariate and four traits, 10,000,000 animals
# univariate, and 100,000 animals univariate beside the direct sparse
# solve of a BLUP-only run (--blup), with the largest difference of the
# animal solutions relative to the largest solution. Each run goes in its
# own folder under $WORK (default /tmp/tarsil-solvit); the line printed per
# run gives the build and solver times, iterates, peak memory and threads.
# 1m-groups is 1m-uni with every unknown parent replaced by one of 20
# genetic groups (10 for sires, 10 for dams), levels of the animal effect
# treated as fixed with a group variance of their own (SPECIAL GGROUP).
#   OMP_NUM_THREADS=4 bash bench/solvit_run.sh [100k-cmp|1m-uni|1m-4|10m-uni|1m-groups ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 3
WORK=${WORK:-/tmp/tarsil-solvit}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100k-cmp 1m-uni 1m-4)

solvit() {  # runs --solvit in the current folder and prints its line
  timed run.log "$root/build/release/tarsil" --solvit --batch g.par
  local its solver
  its=$(grep -o 'No. of PCG iterations *[0-9]*' run.log | grep -o '[0-9]*$' || true)
  solver=$(grep 'end solver' run.log | awk '{print $5}' || true)
  echo "$1: iterates $its, solver ${solver}s, total wall ${wall}s, processor ${user}s, peak ${mem} kB, threads $(bench_threads); $(grep -m1 'Iterative solution' run.log)"
}

for run in "${runs[@]}"; do
  case $run in
    100k-cmp) n=100000; t=1 ;;
    1m-uni) n=1000000; t=1 ;;
    1m-4) n=1000000; t=4 ;;
    10m-uni) n=10000000; t=1 ;;
    1m-groups) n=1000000; t=1 ;;
    *) echo "unknown run $run"; exit 2 ;;
  esac
  dir=$WORK/$run
  rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  "$root/build/release/bench/gendata" --animals $n --traits $t --seed 1 --out g >/dev/null
  bench_par g $t > g.par
  if [ "$run" = 1m-groups ]; then
    # Animals renumbered above the group codes 1..20.
    awk '{ s = $2 > 0 ? $2 + 100 : 1 + $1 % 10; d = $3 > 0 ? $3 + 100 : 11 + $1 % 10; print $1 + 100, s, d }' g.ped > p.ped
    { for g in $(seq 1 20); do echo "$g 0 0"; done; cat p.ped; } > g.ped
    awk '{ $1 += 100; print }' g.dat > p.dat && mv p.dat g.dat && rm -f p.ped
    { echo PSEUDOFIX; for g in $(seq 1 20); do echo "animal $g"; done; printf 'END\nSPECIAL\nGGROUP animal\n1.0\nEND\n'; } >> g.par
  fi
  solvit "$run"
  if [ "$run" = 100k-cmp ]; then
    mkdir -p blup; cp g.par g.ped g.dat blup/; cd blup
    timed run.log "$root/build/release/tarsil" --blup --batch g.par
    cd ..
    diff=$(awk 'FNR == 1 { f++; next } f == 1 { a[$2] = $4; next } { d = $4 - a[$2]; if (d < 0) d = -d; if (d > m) m = d; s = $4 < 0 ? -$4 : $4; if (s > b) b = s } END { printf "%.3g", m / b }' \
      RnSoln_animal.dat blup/RnSoln_animal.dat)
    echo "$run: direct sparse solve (--blup) wall ${wall}s, peak ${mem} kB; largest difference of the animal solutions / largest solution = $diff"
  fi
  rm -f g.dat g.ped ./*.bin PrunedPedFile*.dat RnSoln_*.dat blup/g.dat blup/g.ped blup/*.bin blup/PrunedPedFile*.dat blup/RnSoln_*.dat
  cd "$root"
done
