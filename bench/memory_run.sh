#!/usr/bin/env bash
# Whole-run memory and processor time of builds side by side (not run by
# CI): wall, user and system seconds, minor page faults and peak resident
# memory of `tarsil --aireml --batch --times` on the cases below, each
# build in turn within every round (interleaved), at each thread count of
# THREADS (default "4 16"), ROUNDS rounds (default 3). The builds are paths
# of tarsil programs (this tree's build first, then others: main's, a
# previous version's built in a worktree of its own); ENV_<n> (n from 1)
# gives a build extra environment, for example the C library's allocator
# settings:
#   ENV_2='MALLOC_ARENA_MAX=2 MALLOC_MMAP_THRESHOLD_=1048576' \
#     bash bench/memory_run.sh td1,maternal build/release/tarsil /path/to/other/tarsil
# Cases (comma-separated first argument): td1 (the one-trait test day of
# rr_run.sh), td2 (its two traits), maternal (the bivariate maternal model
# of 50,000 animals), 100k (aireml_run.sh's 100k-uni), 1m (its 1m-uni),
# 4t (four traits of 20,000 animals). Data go to $WORK (default
# /tmp/tarsil-memory), made once; every run in a fresh folder. One line a
# run: case threads build round wall user system faults peak_kB logL.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 4
WORK=${WORK:-/tmp/tarsil-memory}
THREADS=${THREADS:-4 16}
ROUNDS=${ROUNDS:-3}
IFS=, read -r -a cases <<< "$1"
shift
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
[ ${#builds[@]} -eq 0 ] && builds=("$root/build/release/tarsil")
gen=$root/build/release/bench/gendata
mkdir -p "$WORK"

# The maternal model: gendata's records of two traits, each given its dam
# as a second column (records of unknown dam left out) and a dam's effect
# on both traits (normal, variances 1.44 and 4, correlation 0.3, awk's
# generator seeded 11).
maternal_data() {
  "$gen" --animals 50000 --traits 2 --seed 1 --out "$1/g" >/dev/null
  awk -v seed=11 'BEGIN { srand(seed) }
    function normal(  u, v, s) { do { u = 2 * rand() - 1; v = 2 * rand() - 1; s = u * u + v * v } while (s >= 1 || s == 0); return u * sqrt(-2 * log(s) / s) }
    FNR == NR { dam[$1] = $3; next }
    { d = dam[$1]; if (d == 0) next
      if (!(d in m1)) { z1 = normal(); z2 = normal(); m1[d] = 1.2 * z1; m2[d] = 2 * (0.3 * z1 + sqrt(0.91) * z2) }
      y1 = $5 == -99 ? -99 : $5 + m1[d]; y2 = $6 == -99 ? -99 : $6 + m2[d]
      printf "%s %s %s %s %s %.3f %.3f\n", $1, d, $2, $3, $4, y1, y2 }' "$1/g.ped" "$1/g.dat" > "$1/m.dat"
  printf 'DATA m.dat\nanimal\ndam\nhys 10000000\nsex 2\nage\ny1\ny2\nEND\nPEDS g.ped\nANALYSIS MUV 2\nMODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\nRAN dam NRM\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR animal+dam 4\n3.0 0.5 0.0 0.0\n10.0 0.0 0.0\n1.5 0.5\n4.0\nVAR ERROR 2\n4.0 1.0\n20.0\n' > "$1/m.par"
}

# Makes the data of a case once; prints the folder and the parameter file.
case_data() {
  local dir=$WORK/data-$1
  if [ ! -f "$dir/ready" ]; then
    rm -rf "$dir"; mkdir -p "$dir"
    case $1 in
      td1) "$gen" --animals 20000 --traits 1 --seed 7 --test-day 10 --out "$dir/td" >/dev/null; cp bench/rr_testday.par "$dir/m.par" ;;
      td2) "$gen" --animals 20000 --traits 2 --seed 7 --test-day 10 --out "$dir/td2" >/dev/null; cp bench/rr_testday2.par "$dir/m.par" ;;
      maternal) maternal_data "$dir" ;;
      100k) "$gen" --animals 100000 --traits 1 --seed 1 --out "$dir/g" >/dev/null; bench_par g 1 > "$dir/m.par" ;;
      1m) "$gen" --animals 1000000 --traits 1 --seed 1 --sires-per-generation 200 --out "$dir/g" >/dev/null; bench_par g 1 > "$dir/m.par" ;;
      4t) "$gen" --animals 20000 --traits 4 --seed 42 --out "$dir/g" >/dev/null; bench_par g 4 > "$dir/m.par" ;;
      *) echo "unknown case $1"; exit 2 ;;
    esac
    touch "$dir/ready"
  fi
  echo "$dir"
}

for c in "${cases[@]}"; do
  data=$(case_data "$c")
  for threads in $THREADS; do
    for round in $(seq 1 "$ROUNDS"); do
      for b in "${!builds[@]}"; do
        env_var=ENV_$((b + 1))
        dir=$WORK/run-$c-$threads-$b
        rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
        for f in "$data"/*; do case $(basename "$f") in m.par | ready) ;; *) ln -s "$f" . ;; esac; done
        cp "$data/m.par" .
        # shellcheck disable=SC2086
        env ${!env_var:-} OMP_NUM_THREADS=$threads /usr/bin/time -f "%e %U %S %R %M" -o time.txt \
          "${builds[$b]}" --aireml --batch --times m.par > run.log 2>&1 || true
        read -r wall user sys faults peak < <(tail -1 time.txt) || true
        logl=$(head -1 BestPoint 2>/dev/null | awk '{print $1}')
        echo "$c $threads build$((b + 1)) $round $wall $user $sys $faults $peak ${logl:-none}"
        cd "$root"
      done
    done
  done
done
