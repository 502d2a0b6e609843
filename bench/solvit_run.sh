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
root=$(pwd)
cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target tarsil gendata >/dev/null
WORK=${WORK:-/tmp/tarsil-solvit}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100k-cmp 1m-uni 1m-4)

par() {  # $1 prefix, $2 traits
  local t=$2 cols="" traits=""
  for i in $(seq 1 "$t"); do cols+="y$i"$'\n'; traits+="TRAIT y$i $i -99"$'\n'; done
  if [ "$t" -eq 1 ]; then
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS %s.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n' "$1" "$1"
  else
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\n%sEND\nPEDS %s.ped\nANALYSIS MUV %s\nMODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n%sEND MODEL\n' \
      "$1" "$cols" "$1" "$t" "$traits"
    printf 'VAR animal %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="3.0 " || line+="0.5 "; done; echo "$line"; done
    printf 'VAR ERROR %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="4.0 " || line+="1.0 "; done; echo "$line"; done
  fi
}

solvit() {  # runs --solvit in the current folder and prints its line
  /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" --solvit --batch g.par > run.log 2>&1 || true
  read -r wall user mem < time.txt
  local its solver
  its=$(grep -o 'No. of PCG iterations *[0-9]*' run.log | grep -o '[0-9]*$' || true)
  solver=$(grep 'end solver' run.log | awk '{print $5}' || true)
  echo "$1: iterates $its, solver ${solver}s, total wall ${wall}s, processor ${user}s, peak ${mem} kB, threads ${OMP_NUM_THREADS:-$(nproc)}; $(grep -m1 'Iterative solution' run.log)"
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
  par g $t > g.par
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
    /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" --blup --batch g.par > run.log 2>&1 || true
    read -r wall user mem < time.txt
    cd ..
    diff=$(awk 'FNR == 1 { f++; next } f == 1 { a[$2] = $4; next } { d = $4 - a[$2]; if (d < 0) d = -d; if (d > m) m = d; s = $4 < 0 ? -$4 : $4; if (s > b) b = s } END { printf "%.3g", m / b }' \
      RnSoln_animal.dat blup/RnSoln_animal.dat)
    echo "$run: direct sparse solve (--blup) wall ${wall}s, peak ${mem} kB; largest difference of the animal solutions / largest solution = $diff"
  fi
  rm -f g.dat g.ped ./*.bin PrunedPedFile*.dat RnSoln_*.dat blup/g.dat blup/g.ped blup/*.bin blup/PrunedPedFile*.dat blup/RnSoln_*.dat
  cd "$root"
done
