#!/usr/bin/env bash
# Dense BLUP (--dense --blup) of an animal model on a gendata pedigree of N
# animals (default 18000, about 20,000 equations with the fixed effects),
# and the outlier statistics of random effects (AOM-RAN) with the sparse
# factor on a larger one. Not run by CI. Each run goes in its own folder
# under $WORK (default /tmp/tarsil-dense); the lines give the wall-clock,
# processor time and peak memory, and the timing lines of the dense BLUP.
#   OMP_NUM_THREADS=4 bash bench/dense_run.sh [N] [N_aom]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
n=${1:-18000}
naom=${2:-100000}
cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target tarsil gendata >/dev/null
WORK=${WORK:-/tmp/tarsil-dense}
par() {  # $1 prefix, $2 special lines
  printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS %s.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n%s' "$1" "$1" "$2"
}
run() {  # $1 name, $2 animals, $3 special lines, then the run options
  local name=$1 animals=$2 special=$3
  shift 3
  local dir=$WORK/$name
  rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  "$root/build/release/bench/gendata" --animals "$animals" --traits 1 --seed 1 --out g >/dev/null
  par g "$special" > g.par
  /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" "$@" --batch g.par > run.log 2>&1 || true
  read -r wall user mem < time.txt
  echo "$name: wall ${wall}s, processor ${user}s, peak ${mem} kB, threads ${OMP_NUM_THREADS:-$(nproc)}"
  grep -E 'Start factorize|Start invert|End denseblup|No. of equations' run.log || true
  tail -1 run.log
  cd "$root"
}
run dense-blup "$n" "" --dense --blup
run aom-ran "$naom" $'SPECIAL\nAOM-RAN\nEND\n' --blup --dare
