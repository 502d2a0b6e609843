#!/usr/bin/env bash
# Single-step runs on synthetic data (not run by CI).
#  s1step-NG: --s1step on N animals (default 1,000,000) of which NG are
#    genotyped, H-inverse given whole as the binary inverse "animal.bin"
#    with "animal.codes" (gendata --genotype-files gin); prints the time of
#    the generator, the set-up and build, the iterates, the solver time and
#    time per iterate, the peak memory and the threads.
#  hin-reml: REML with the single-step effect ("HIN", "H22grm.bin") on N
#    animals (default 100,000) with NG genotyped (default 5,000), beside the
#    same model with "NRM" and no genotypes: time per iterate of each.
# Each run works in its own folder under $WORK (default /tmp/tarsil-s1step)
# and deletes its generated files at the end.
#   OMP_NUM_THREADS=4 bash bench/s1step_run.sh s1step-5000 s1step-20000 hin-reml
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 3
WORK=${WORK:-/tmp/tarsil-s1step}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(s1step-5000 s1step-20000 hin-reml)

for run in "${runs[@]}"; do
  dir="$WORK/$run"
  rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  case $run in
  s1step-*)
    ng=${run#s1step-}
    n=${N:-1000000}
    timed gen.log "$root/build/release/bench/gendata" --animals "$n" --traits 1 --seed 1 --out g \
      --genotyped "$ng" --genotype-files gin
    gen=$wall
    printf 'DATA g.dat\nanimal %s\nhys 10000000\nsex 2\nage\ny1\nEND\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal GIN\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n' "$n" > g.par
    timed run.log "$root/build/release/tarsil" --s1step --batch g.par
    its=$(grep -o 'converged after *[0-9]*' run.log | grep -o '[0-9]*$' || true)
    echo "$run: $n animals, $ng genotyped; gendata ${gen}s ($(grep -o 'A22 [0-9.]* s, G [0-9.]* s, inverses [0-9.]* s' gen.log));" \
      "tarsil wall ${wall}s, processor ${user}s, peak ${mem} kB, iterates ${its:-?}, threads $(bench_threads)," \
      "solution file $(wc -l < RnSoln_animal.dat 2>/dev/null || echo 0) lines"
    grep -E 'S1STEP|PCG|cpu|iterat' run.log | tail -25 > "$WORK/$run.summary" || true
    ;;
  hin-reml)
    n=${N:-100000}
    ng=${NG:-5000}
    timed gen.log "$root/build/release/bench/gendata" --animals "$n" --traits 1 --seed 1 --out g \
      --genotyped "$ng" --genotype-files h22
    for kind in HIN HIN-INCORE NRM; do
      cov=${kind%-INCORE}
      extra=""
      [ "$kind" = HIN ] && extra='SPECIAL\nHINV DET\nEND\n'
      [ "$kind" = HIN-INCORE ] && extra='SPECIAL\nHINV DET\nINCORE HIN\nEND\n'
      printf "DATA g.dat\nanimal $n\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS g.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal $cov\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n$extra" > "$kind.par"
      rm -f BestPoint Iterates
      timed "$kind.log" "$root/build/release/tarsil" --batch "$kind.par"
      # Rounds after the first evaluation, and their mean processor and
      # wall seconds (columns 9 and 10 of the round lines of "Iterates").
      per=$(awk '$1 == "AI" && $2 > 0 { n++; c += $9; w += $10 } END { if (n) printf "%d rounds, %.1f s processor and %.1f s wall per round", n, c / n, w / n; else print "no rounds" }' Iterates 2>/dev/null || echo "no rounds")
      echo "hin-reml $kind: $n animals, $ng genotyped; wall ${wall}s, processor ${user}s, peak ${mem} kB, $per," \
        "threads $(bench_threads); best point: $(head -1 BestPoint 2>/dev/null)"
    done
    ;;
  *) echo "unknown run $run"; exit 2 ;;
  esac
  cd "$root"
  rm -rf "$dir"
done
