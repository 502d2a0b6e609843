#!/usr/bin/env bash
# The two-trait test day (bench/rr_testday2.par on gendata --animals 20000
# --traits 2 --seed 7 --test-day 10) as a whole-run check of a maximum on
# the boundary (not run by CI): the genetic and permanent environmental
# matrices lie near lower rank at the maximum over the semi-definite
# matrices, which lies at log L -376512.99 or above. Runs the build (or the
# binaries named in BINARIES, in turn, as interleaved pairs PAIRS times) at
# each thread count of THREADS (default "4 16") and prints, per run, the
# exit status, log L of BestPoint, the iterates (the EM rounds among them), the
# factorisations, the rank lines and the wall-clock seconds; exits 1 when a
# run of the build ends with another status than 0 or below -376512.99.
#   bash bench/rr_boundary_check.sh
#   BINARIES="/path/a/tarsil /path/b/tarsil" PAIRS=3 bash bench/rr_boundary_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-rr-boundary}
THREADS=${THREADS:-4 16}
PAIRS=${PAIRS:-1}
BINARIES=${BINARIES:-$root/build/release/tarsil}
data=$WORK/data
mkdir -p "$data"
[ -f "$data/td2.dat" ] ||
  "$root/build/release/bench/gendata" --animals 20000 --traits 2 --seed 7 --test-day 10 --out "$data/td2" >/dev/null
fail=0
for pair in $(seq 1 "$PAIRS"); do
  for threads in $THREADS; do
    n=0
    for bin in $BINARIES; do
      n=$((n + 1))
      dir=$WORK/run$n-$threads
      rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
      ln -s "$data/td2.dat" "$data/td2.ped" .
      cp "$root/bench/rr_testday2.par" .
      set +e
      OMP_NUM_THREADS=$threads /usr/bin/time -f "%e %U %M" -o time.txt "$bin" --batch rr_testday2.par > run.log 2>&1
      code=$?
      set -e
      # (time writes a line of the exit status first when it is not 0)
      read -r wall user mem < <(tail -n 1 time.txt)
      logl=$(awk 'NR == 1 {print $1}' BestPoint)
      # The number of the last iterate (EM rounds counted), and of the EM rounds.
      its=$(awk '/^AI |^PX |^EM / {n = $2} END {print n}' Iterates)
      em=$(awk '/^PX |^EM / {n = $2} END {print n + 0}' Iterates)
      # The iterates file counts the factorisations in its 11th column.
      factors=$(awk '/^AI |^PX |^EM / {n = $11} END {print n}' Iterates)
      ranks=$(grep -c 'estimated at rank' SumEstimates.out || true)
      echo "pair $pair, binary $n, $threads threads: status $code, log L $logl, iterates $its ($em EM, $((its - em)) AI), factorisations $factors, matrices at lower rank $ranks, wall ${wall}s, peak ${mem} kB"
      if [ "$bin" = "$root/build/release/tarsil" ]; then
        awk -v l="$logl" -v c="$code" 'BEGIN {exit !(c == 0 && l >= -376512.99)}' || fail=1
      fi
      cd "$root"
    done
  done
done
exit $fail
