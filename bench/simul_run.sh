#!/usr/bin/env bash
# One replicate of the simulation run on the generator's four-trait model of
# 1,000,000 animals, one trait value per data line (not run by CI): wall-clock and processor time and peak
# memory of `tarsil --simul1 --fixseeds`. The files go to $WORK (default
# /tmp/tarsil-simul) and are removed afterwards unless KEEP=1.
#   bash bench/simul_run.sh [animals]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
n=${1:-1000000}
cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target tarsil gendata >/dev/null
WORK=${WORK:-/tmp/tarsil-simul}
rm -rf "$WORK"; mkdir -p "$WORK"; cd "$WORK"
"$root/build/release/bench/gendata" --animals "$n" --traits 4 --seed 1 --out g --sires-per-generation 200 --trait-lines >/dev/null
t=4
{
  printf 'DATA g.dat\n'
  for i in 1 2 3 4; do printf 'TR%s trait\nanimal\nhys 10000000\nsex 2\nage\ny%s\n' $i $i; done
  printf 'END\nPEDS g.ped\nANALYSIS MUV 4\nMODEL\nFIX hys 1 2 3 4\nFIX sex 1 2 3 4\nRAN animal NRM 1 2 3 4\n'
  for i in 1 2 3 4; do printf 'TRAIT y%s %s\n' $i $i; done
  printf 'END MODEL\nVAR animal 4\n'
  for i in $(seq 1 $t); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="3.0 " || line+="0.5 "; done; echo "$line"; done
  printf 'VAR residual 4\n'
  for i in $(seq 1 $t); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="4.0 " || line+="1.0 "; done; echo "$line"; done
} > g.par
OMP_NUM_THREADS=${OMP_NUM_THREADS:-4} /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" --batch --fixseeds --simul1 g.par > run.log 2>&1 || true
read -r wall user mem < time.txt
echo "simul $n animals, 4 traits: wall ${wall}s, processor ${user}s, peak ${mem} kB; $(tail -1 run.log)"
cd "$root"
[ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
