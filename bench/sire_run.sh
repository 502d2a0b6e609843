#!/usr/bin/env bash
# Sire models on deep pedigrees (not run by CI): 60,000 sires over 15, 30
# and 60 generations. The generator's pedigree is read as that of a sire
# model (PEDS ... SIRE): each animal is a sire level, its sire his sire and
# its dam, the third column, his maternal grandsire; the records of the
# animals are taken as those of the sires' progeny groups. Runs the set-up
# (`--setup`) and BLUP at the starting variances (`--blup`), each in a
# folder of its own under $WORK (default /tmp/tarsil-sire); the line
# printed per run gives the wall-clock and processor time, the peak memory
# and the threads, and the log (`--times`) the time of each phase.
#   bash bench/sire_run.sh [15 | 30 | 60 ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-sire}
gens=("$@")
[ ${#gens[@]} -eq 0 ] && gens=(15 30 60)

for g in "${gens[@]}"; do
  data=$WORK/g$g
  mkdir -p "$data"
  [ -f "$data/g.ped" ] ||
    "$root/build/release/bench/gendata" --animals 60000 --traits 1 --seed 1 --generations "$g" --out "$data/g" >/dev/null
  for mode in setup blup; do
    dir=$WORK/g$g-$mode
    rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
    cp "$data/g.ped" "$data/g.dat" .
    bench_par g 1 | sed 's/^PEDS g.ped$/PEDS g.ped SIRE/' > g.par
    timed run.log "$root/build/release/tarsil" --$mode --batch --times g.par
    echo "60,000 sires, $g generations, --$mode: wall ${wall}s, processor ${user}s, peak ${mem} kB, threads $(bench_threads); $(tail -1 run.log)"
    cd "$root"
  done
done
