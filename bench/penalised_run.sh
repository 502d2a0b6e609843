#!/usr/bin/env bash
# Penalised average-information REML on synthetic ten-trait data (not run by
# CI): the four traits of a gendata file and six more formed from them with
# noise (a fixed awk seed), an animal model, one run without penalty and one
# per penalty. The line printed per run gives the iterates, the wall-clock
# time, the peak memory and the time per iterate; the share of the penalty
# is the difference of the time per iterate to the run without penalty.
#   bash bench/penalised_run.sh [ANIMALS]   (default 2000)
# Six average-information iterates per run (--aireml6): the runs need not
# converge, the time per iterate is what is compared.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target tarsil gendata >/dev/null
bin=$(pwd)/build/release
WORK=${WORK:-/tmp/tarsil-penalised}
n=${1:-2000}
mkdir -p "$WORK" && cd "$WORK"
"$bin/bench/gendata" --animals "$n" --traits 4 --seed 5 --generations 4 --out g4 >/dev/null
awk 'BEGIN { srand(17) }
  function nz() { return sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()) }
  { if ($5 == -99 || $6 == -99 || $7 == -99 || $8 == -99) next
    printf "%s %s %s %s %s %s %s %s", $1, $2, $3, $4, $5, $6, $7, $8
    for (k = 1; k <= 6; ++k) printf " %.3f", 0.5 * $5 + 0.1 * k * $6 - 0.3 * $7 + 0.05 * $8 + 3 * nz()
    printf "\n" }' g4.dat > g10.dat
{
  printf 'DATA g10.dat\nanimal\nhys 1000000\nsex 2\nage\n'
  for i in $(seq 1 10); do echo "y$i"; done
  printf 'END\nPEDS g4.ped\nANALYSIS MUV 10\nMODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n'
  for i in $(seq 1 10); do echo "TRAIT y$i $i -99"; done
  printf 'END MODEL\n'
  for m in animal ERROR; do
    printf 'VAR %s 10\n' $m
    for i in $(seq 1 10); do line=""; for j in $(seq "$i" 10); do [ "$i" -eq "$j" ] && line+="4.0 " || line+="1.0 "; done; echo "$line"; done
  done
} > base.par
run() {  # $1 name, $2 SPECIAL lines
  local d="$WORK/$1"
  rm -rf "$d" && mkdir -p "$d" && cd "$d"
  { cat ../base.par; [ -n "$2" ] && printf 'SPECIAL\n%s\nEND\n' "$2"; } > p.par
  ln -sf ../g10.dat ../g4.ped .
  OMP_NUM_THREADS=4 /usr/bin/time -f "%e %M" -o time.txt "$bin/tarsil" --batch --aireml6 p > out.txt 2>&1 || true
  local its secs mem
  its=$(grep -c 'AI iterate' out.txt || true)
  read -r secs mem < <(tail -1 time.txt)
  printf '%-22s iterates %3s  wall %8.2f s  peak %8d kB  per iterate %7.3f s\n' "$1" "$its" "$secs" "$mem" \
    "$(awk -v s="$secs" -v i="$its" 'BEGIN { print (i > 0 ? s / i : 0) }')"
  cd "$WORK"
}
run unpenalised ""
run pacpac "PENALTY PACOR animal 10"
run pacpac-phenv "PENALTY PACOR PHENV animal 10"
run korrel "PENALTY KORRE animal 10"
