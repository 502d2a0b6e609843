#!/usr/bin/env bash
# The program's sparse Cholesky factorisation against CHOLMOD's on the same
# matrix (bench/factor_bench.cpp), each peer with its own best settings and
# in a process of its own (not run by CI). The OpenMP runtime reads its
# wait policy once, when it is loaded, and the benchmark starts as the
# program does, with the passive wait unless the environment sets one: the
# program's kernels lose nothing by it, while CHOLMOD, whose factorisation
# calls the threaded BLAS once per supernode, runs best with the active
# wait. So each peer runs as `factor_bench --only PEER` with its own
# policy, over its own sweep of thread counts, and the peers alternate
# (A B A B ...) for ROUNDS rounds. Every line gives a peer's best time over
# its sweep, the thread count of that best and the time at one thread, and
# the first peer's time as a fraction of this peer's in the same round, at
# the best thread counts of both and at one thread; the closing lines give
# the median and the range of each ratio over the rounds.
#
#   bash bench/factor_pairs.sh PREFIX [TRAITS] [ROUNDS]
#
# Environment (defaults in brackets):
#   PEERS            peer:policy words, in the order run in each round
#                    [tarsil:passive cholmod:active]; the policy is given
#                    to the peer's process as OMP_WAIT_POLICY
#   THREADS_TARSIL   thread counts swept by the program [1,4,8,16]
#   THREADS_CHOLMOD  thread counts swept by CHOLMOD [1,2,4]; more were never
#                    its best, and with the active wait on a loaded machine
#                    its spinning threads can take minutes there
#   REPS             repetitions per thread count, best taken [3]
#   BENCH            the benchmark program [build/release/bench/factor_bench]
#   LOGS             folder of the output of every process [/tmp/factor-pairs]
# The load average of the machine is printed at the start of each round.
set -euo pipefail
prefix=${1:?usage: factor_pairs.sh PREFIX [TRAITS] [ROUNDS]}
traits=${2:-1}
rounds=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${BENCH:-$root/build/release/bench/factor_bench}
peers=(${PEERS:-tarsil:passive cholmod:active})
logs=${LOGS:-/tmp/factor-pairs}
mkdir -p "$logs"

# best LOG: "best-seconds threads one-thread-seconds" of the timing lines
# of a factor_bench output ("... N threads:  S s ...").
best() {
  awk 'match($0, /[0-9]+ threads?: +[0-9.]+ s/) {
         split(substr($0, RSTART, RLENGTH), w, /[: ]+/)
         t = w[1] + 0; s = w[3] + 0
         if (t == 1) one = s
         if (best == "" || s < best) { best = s; at = t }
       }
       END { if (best == "") exit 1; printf "%.3f %d %s\n", best, at, (one == "" ? "-" : sprintf("%.3f", one)) }' "$1"
}

declare -A ratios ones
for r in $(seq 1 "$rounds"); do
  echo "round $r, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  first="" first_one=""
  for p in "${peers[@]}"; do
    name=${p%%:*} policy=${p#*:}
    if [ "$name" = tarsil ]; then threads=${THREADS_TARSIL:-1,4,8,16}; else threads=${THREADS_CHOLMOD:-1,2,4}; fi
    log=$logs/round$r-$name-$policy.log
    OMP_WAIT_POLICY=$policy "$bench" "$prefix" --traits "$traits" --only "$name" --threads "$threads" \
      --reps "${REPS:-3}" > "$log" 2>&1 || { echo "  $p failed: see $log"; exit 1; }
    read -r s at one < <(best "$log")
    [ -z "$first" ] && first=$s first_one=$one
    ratio=$(awk -v a="$first" -v b="$s" 'BEGIN { printf "%.2f", a / b }')
    one_ratio=$(awk -v a="$first_one" -v b="$one" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }')
    ratios[$p]+="$ratio " ones[$p]+="$one_ratio "
    printf '  %-16s best %8.3f s at %2d threads, 1 thread %8s s; %s / this: best %s, 1 thread %s\n' "$p" "$s" "$at" \
      "$one" "${peers[0]}" "$ratio" "$one_ratio"
  done
done
# summary WHAT RATIOS...: the median and the range of the ratios.
summary() {
  local what=$1; shift
  printf '%s\n' "$@" | { grep -E '^[0-9.]+$' || true; } | sort -n |
    awk -v what="$what" '{ v[++n] = $1 }
      END { if (n == 0) { print what " -"; exit }
            m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            printf "%s median %.2f, range %.2f - %.2f over %d rounds\n", what, m, v[1], v[n], n }'
}
for p in "${peers[@]:1}"; do
  echo "${peers[0]} / $p:"
  summary "  best:" ${ratios[$p]}
  summary "  1 thread:" ${ones[$p]}
done
