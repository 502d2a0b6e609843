#!/usr/bin/env bash
# The program's sparse Cholesky factorisation against CHOLMOD's on the same
# matrix (bench/factor_bench.cpp), each peer at its own best settings and
# in a process of its own (not run by CI). The OpenMP runtime reads its
# wait policy once, when it is loaded, and OpenBLAS is the build that the
# library path finds first, so each peer runs as `factor_bench --only PEER`
# with its own wait, its own build of OpenBLAS and its own sweep of thread
# counts, and the peers alternate (A B A B ...) for ROUNDS rounds. Every
# line gives a peer's best time over its sweep, the thread count of that
# best and the time at one thread, and the first peer's time as a fraction
# of this peer's in the same round, at the best thread counts of both and
# at one thread; the closing lines give the median and the range of each
# ratio over the rounds.
#
# The defaults: the program at its own wait (passive) with the OpenMP
# build of OpenBLAS (its calls take one thread each, whichever build), and
# CHOLMOD with the OpenMP build at its best wait of the round ("best": run
# at the passive and at the active wait in turn, the faster kept). Which
# wait is CHOLMOD's best depends on the machine's load: on a machine shared
# with other work its idle threads spin against its own working ones and
# against the others, 1.2 - 4.5 times its passive time at one thread and
# 2.4 - 7.8 times at 2 threads; on a quieter one the active wait was
# faster (0.91 s against 1.37 s). The two builds were even at the passive
# wait.
#
#   bash bench/factor_pairs.sh PREFIX [TRAITS] [ROUNDS]
#
# Environment (defaults in brackets):
#   PEERS            peer:policy[:build] words, in the order run in each
#                    round [tarsil:passive:openmp cholmod:best:openmp];
#                    the policy is given to the peer's process as
#                    OMP_WAIT_POLICY ("best": passive, then active, the
#                    faster of the two kept), and with the build "pthread" (OpenBLAS
#                    with threads of its own) "passive" also sets
#                    OPENBLAS_THREAD_TIMEOUT=4 (its idle threads sleep at
#                    once) and "active" leaves the library's own spin; the
#                    build's folder is put first on LD_LIBRARY_PATH (the
#                    system's choice of build is not changed)
#   BLAS_DIR         the folder of the builds [/usr/lib/x86_64-linux-gnu],
#                    holding openblas-openmp and openblas-pthread
#   THREADS_TARSIL   thread counts swept by the program [1,4,8,16]
#   THREADS_CHOLMOD  thread counts swept by CHOLMOD [1,2,4]; more were never
#                    its best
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
peers=(${PEERS:-tarsil:passive:openmp cholmod:best:openmp})
blas_dir=${BLAS_DIR:-/usr/lib/x86_64-linux-gnu}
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
    IFS=: read -r name policy build <<< "$p"
    build=${build:-openmp}
    case $build in
      openmp | pthread) ;;
      *) echo "factor_pairs.sh: the build of \"$p\" is \"$build\": give openmp or pthread" >&2; exit 2 ;;
    esac
    [ -d "$blas_dir/openblas-$build" ] || { echo "factor_pairs.sh: no folder $blas_dir/openblas-$build" >&2; exit 2; }
    if [ "$name" = tarsil ]; then threads=${THREADS_TARSIL:-1,4,8,16}; else threads=${THREADS_CHOLMOD:-1,2,4}; fi
    waits=$policy
    [ "$policy" = best ] && waits="passive active"
    s="" at="" one="" kept=""
    for wait in $waits; do
      settings=(OMP_WAIT_POLICY="$wait" LD_LIBRARY_PATH="$blas_dir/openblas-$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
      [ "$build" = pthread ] && [ "$wait" = passive ] && settings+=(OPENBLAS_THREAD_TIMEOUT=4)
      log=$logs/round$r-$name-$wait-$build.log
      env "${settings[@]}" "$bench" "$prefix" --traits "$traits" --only "$name" --threads "$threads" \
        --reps "${REPS:-3}" > "$log" 2>&1 || { echo "  $p failed: see $log"; exit 1; }
      read -r ws wat wone < <(best "$log")
      if [ -z "$s" ] || awk -v a="$ws" -v b="$s" 'BEGIN { exit !(a < b) }'; then s=$ws at=$wat kept=$wait; fi
      if [ -z "$one" ] || { [ "$wone" != - ] && awk -v a="$wone" -v b="$one" 'BEGIN { exit !(b == "-" || a < b) }'; }; then one=$wone; fi
    done
    label=$p
    [ "$policy" = best ] && label="$name:best($kept):$build"
    [ -z "$first" ] && first=$s first_one=$one
    ratio=$(awk -v a="$first" -v b="$s" 'BEGIN { printf "%.2f", a / b }')
    one_ratio=$(awk -v a="$first_one" -v b="$one" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }')
    ratios[$p]+="$ratio " ones[$p]+="$one_ratio "
    printf '  %-24s best %8.3f s at %2d threads, 1 thread %8s s; %s / this: best %s, 1 thread %s\n' "$label" "$s" "$at" \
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
