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
root=$(pwd)
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target tarsil gendata >/dev/null
WORK=${WORK:-/tmp/tarsil-aireml}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100k-uni 100k-4 1m-uni)

par() {  # $1 prefix, $2 traits
  local t=$2 cols="" traits="" g="" r=""
  for i in $(seq 1 "$t"); do cols+="y$i"$'\n'; traits+="TRAIT y$i $i -99"$'\n'; done
  if [ "$t" -eq 1 ]; then
    traits="TRAIT y1 -99"$'\n'; g="3.0"; r="4.0"
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\n%sEND\nPEDS %s.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal NRM\n%sEND MODEL\nVAR animal 1\n%s\nVAR ERROR 1\n%s\n' \
      "$1" "$cols" "$1" "$traits" "$g" "$r"
  else
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\n%sEND\nPEDS %s.ped\nANALYSIS MUV %s\nMODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n%sEND MODEL\n' \
      "$1" "$cols" "$1" "$t" "$traits"
    printf 'VAR animal %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="3.0 " || line+="0.5 "; done; echo "$line"; done
    printf 'VAR ERROR %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="4.0 " || line+="1.0 "; done; echo "$line"; done
  fi
}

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
  par g $t > g.par
  /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" --aireml --batch g.par > run.log 2>&1 || true
  read -r wall user mem < time.txt
  its=$(grep -c '^AI' Iterates || true)
  echo "$run: AI records $its, wall ${wall}s, processor ${user}s, peak ${mem} kB, threads ${OMP_NUM_THREADS:-$(nproc)}; $(tail -1 run.log)"
  cd "$root"
done
