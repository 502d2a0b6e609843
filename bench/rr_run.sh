#!/usr/bin/env bash
# Random regressions on test-day records (not run by CI): one trait
# (rr_testday.par) and two traits (rr_testday2.par) on 20,000 animals
# (gendata --test-day 10, seed 7), each run with --times at every thread
# count of THREADS (default "4 16") in a fresh folder under $WORK (default
# /tmp/tarsil-rr). The line printed per run gives the wall-clock and
# processor seconds, the peak memory and, summed over the run, the
# processor and wall-clock seconds of the data passes (the assemblies, the
# average-information matrices and the residual passes of the first
# derivatives) with their ratio.
#   bash bench/rr_run.sh [1 | 2 ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-rr}
THREADS=${THREADS:-4 16}
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(1 2)

for t in "${cases[@]}"; do
  case $t in
    1) par=rr_testday.par; prefix=td ;;
    2) par=rr_testday2.par; prefix=td2 ;;
    *) echo "unknown case $t"; exit 2 ;;
  esac
  data=$WORK/data$t
  mkdir -p "$data"
  [ -f "$data/$prefix.dat" ] ||
    "$root/build/release/bench/gendata" --animals 20000 --traits "$t" --seed 7 --test-day 10 --out "$data/$prefix" >/dev/null
  for threads in $THREADS; do
    dir=$WORK/rr$t-$threads
    rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
    ln -s "$data/$prefix.dat" "$data/$prefix.ped" .
    cp "$root/bench/$par" .
    OMP_NUM_THREADS=$threads timed run.log "$root/build/release/tarsil" --batch --times "$par"
    passes=$(awk '/\*\*\*Time: (assembly|AI matrix|1st - residuals) / {p += $(NF-1); w += $NF}
                  END {printf "processor %.1f s, wall %.1f s, ratio %.2f", p, w, (w > 0 ? p / w : 0)}' run.log)
    echo "$t trait(s), $threads threads: wall ${wall}s, processor ${user}s, peak ${mem} kB; data passes: $passes"
    cd "$root"
  done
done
