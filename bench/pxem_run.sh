#!/usr/bin/env bash
# EM and parameter-expanded EM rounds on synthetic data (not run by CI): the
# generated 100,000-animal model with four traits (herd-year-season and sex
# fixed, the animal with its relationship matrix, 20 covariance components),
# from the same poor start: ROUNDS plain EM rounds, ROUNDS PX-EM rounds, and
# pure AI-REML for the maximum. Each run goes in its own folder under $WORK
# (default /tmp/tarsil-pxem); the lines printed give per run the log L after
# each round, the seconds per round and how far below the AI-REML maximum
# the rounds end.
#   bash bench/pxem_run.sh            (ROUNDS=10 by default; AI=no skips the
#                                      AI-REML run and its maximum)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-pxem}
ROUNDS=${ROUNDS:-10}
AI=${AI:-yes}
mkdir -p "$WORK/data"
cd "$WORK/data"
[ -f g.ped ] || "$root/build/release/bench/gendata" --animals 100000 --traits 4 --seed 5 --out g >/dev/null
{
  printf 'DATA g.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\ny2\ny3\ny4\nEND\nPEDS g.ped\nANALYSIS MUV 4\n'
  printf 'MODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n'
  for i in 1 2 3 4; do printf 'TRAIT y%s %s -99\n' "$i" "$i"; done
  printf 'END MODEL\nVAR animal 4\n1.0 0.2 0.2 0.2\n1.0 0.2 0.2\n1.0 0.2\n1.0\n'
  printf 'VAR ERROR 4\n10.0 1.0 1.0 1.0\n10.0 1.0 1.0\n10.0 1.0\n10.0\n'
} > g.par

run() {  # $1 name, then the run options
  local name=$1
  shift
  rm -rf "${WORK:?}/$name"
  mkdir -p "$WORK/$name"
  cd "$WORK/$name"
  cp ../data/g.ped ../data/g.dat ../data/g.par .
  local t0
  t0=$(date +%s.%N)
  "$root/build/release/tarsil" --batch "$@" g.par >out.txt 2>&1 || { echo "$name failed"; tail out.txt; exit 1; }
  echo "$name: $(echo "$(date +%s.%N) - $t0" | bc) s wall"
}

run em "--emalg$ROUNDS"
run px "--pxem$ROUNDS"
best=0
if [ "$AI" = yes ]; then
  run ai --aireml
  best=$(awk 'NR == 1 {print $1}' "$WORK/ai/BestPoint")
  echo "AI-REML maximum: log L = $best ($(grep -c '^AI ' "$WORK/ai/Iterates") iterates)"
fi
for name in em px; do
  # Iterate lines of this run (the file is appended to): code, number,
  # log L, ..., processor and wall-clock seconds in columns 9 and 10.
  awk -v best="$best" -v ai="$AI" -v name="$name" '
    $1 == "EM" || $1 == "PX" {
      if ($2 == 0) { n = 0; t = 0; w = 0 }
      if ($2 > 0) {
        n++; t += $9; w += $10
        printf "%s round %3d  log L %.3f  cpu %s s  wall %s s", name, $2, $3, $9, $10
        if (ai == "yes") printf "  below the maximum %.3f", best - $3
        printf "\n"
      }
      last = $3
    }
    END { if (n > 0) printf "%s: %d rounds, %.1f cpu s and %.1f wall s per round\n", name, n, t / n, w / n }
  ' "$WORK/$name/Iterates"
done
