#!/usr/bin/env bash
# Kill test of the result files (not run by CI: some minutes in the release
# build, longer in the checked one). A 20,000-animal univariate REML
# analysis of gendata files runs again and again in one folder, as a user
# who reruns it would, and each run is killed (SIGKILL) at a random moment;
# the last kills are aimed at the output stage. After every kill:
#   - every result file is complete: the same as in an uninterrupted run
#     (date and time stamps aside; BestPoint, rewritten at every better
#     point, has the shape of the complete file), and the files extended by
#     records (aic.out, OperationCounts) hold whole records only;
#   - the temporary files ("<name>.tmp<pid>") belong to one process at most
#     (every run removes those of earlier runs before it writes its own).
# Iterates and TARSIL.log may end in a cut line; the next run must end it
# before its own lines. A last run ends normally and leaves no temporary
# file. Prints one line per kill (when it landed, in which stage, the
# temporary files it left, those of earlier runs its run removed) and a
# summary; a run that ends before its kill does not count as one. Exits 1
# on any fault found.
#   bash bench/kill_run.sh [release|checked] [KILLS] [AIMED_AT_OUTPUT] [SEED]
# (defaults: release, 100 kills, the last 25 aimed at the output stage,
# seed 1; the folders lie under $WORK, default /tmp/tarsil-kill).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-release}
kills=${2:-100}
aimed=${3:-25}
seed=${4:-1}
source bench/lib.sh
# NO_BUILD=1: the builds are up to date (another build runs in the folder).
if [ -z "${NO_BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 8 --target gendata >/dev/null
  [ "$build" = release ] || cmake --preset "$build" >/dev/null
  cmake --build --preset "$build" -j 8 --target tarsil >/dev/null
fi
prog=$root/build/$build/tarsil
WORK=${WORK:-/tmp/tarsil-kill}/$build
rm -rf "$WORK"
mkdir -p "$WORK/ref" "$WORK/run"
RANDOM=$seed

# The analysis, and the files every run starts from.
cd "$WORK/ref"
"$root/build/release/bench/gendata" --animals 20000 --traits 1 --seed 7 --out k >/dev/null
bench_par k 1 > k.par
cp k.par k.dat k.ped "$WORK/run/"

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }

# The text of a file with its date and time stamps blanked.
normalised() { sed -E 's/[0-9]{2}-[0-9]{2}-[0-9]{4}/dd-mm-yyyy/g; s/[0-9]{2}:[0-9]{2}(:[0-9]{2})?/hh:mm/g' "$1"; }

# Files that are not results: the inputs, the two listings extended in
# place, the intermediate files of one run, and the run's own output.
not_result() {
  case $1 in
    k.par | k.dat | k.ped | TARSIL.log | Iterates | recoded*.bin | run.out | *.tmp[0-9]*) return 0 ;;
  esac
  return 1
}
# Files that the estimation rewrites at its better points: complete when
# they have the complete file's lines and fields.
rewritten() { case $1 in BestPoint | AvInfoParms | AvInfoCovs) return 0 ;; esac; return 1; }
# Files extended run after run by whole records.
by_records() { case $1 in aic.out | OperationCounts | LogL4Quapprox.dat) return 0 ;; esac; return 1; }

# Two uninterrupted runs: the first builds the stored files, the second
# (as every later run) takes them over; a complete file is that of either.
# The second gives when its output stage starts and ends: from the last
# better point of the estimation (BestPoint) to the estimates summary, in
# milliseconds since the start.
mtime_ms() { stat -c %.3Y "$1" | awk -v t0="$2" '{printf "%d", $1 * 1000 - t0}'; }
"$prog" --batch k.par > run.out 2>&1
mkdir -p "$WORK/ref1"
cp -p ./* "$WORK/ref1/"
t0=$(now_ms)
"$prog" --batch k.par > run.out 2>&1
t1=$(now_ms)
full_ms=$((t1 - t0))
best_ms=$(mtime_ms BestPoint "$t0")
fix_ms=$(mtime_ms FixSolutions.out "$t0")
res_ms=$(mtime_ms SumEstimates.out "$t0")
echo "$build build: a run takes $full_ms ms; last BestPoint at $best_ms ms, FixSolutions.out at $fix_ms ms," \
  "SumEstimates.out at $res_ms ms"

faults=0
fault() { echo "  FAULT: $*"; faults=$((faults + 1)); }

# Checks the result files of the run folder against the complete ones.
check_results() {
  local f name
  for f in "$WORK/run"/*; do
    name=$(basename "$f")
    not_result "$name" && continue
    if [ ! -e "$WORK/ref/$name" ]; then
      fault "$name: not a file of a complete run"
    elif by_records "$name"; then
      [ -z "$(tail -c1 "$f")" ] || fault "$name: its last record is cut"
      # Every record one of the complete runs'.
      awk 'NR == FNR {ok[$0] = 1; next} !($0 in ok) {bad = 1} END {exit bad}' \
        <(normalised "$WORK/ref/$name") <(normalised "$f") || fault "$name: a record not of a complete run"
    elif rewritten "$name"; then
      [ "$(awk '{print NF}' "$f")" = "$(awk '{print NF}' "$WORK/ref/$name")" ] || fault "$name: not complete"
    elif ! cmp -s <(normalised "$f") <(normalised "$WORK/ref/$name") &&
      ! cmp -s <(normalised "$f") <(normalised "$WORK/ref1/$name"); then
      fault "$name: differs from the complete file"
    fi
  done
}

# The processes whose temporary files lie in the run folder.
temp_owners() {
  find "$WORK/run" -maxdepth 1 -name '*.tmp[0-9]*' -printf '%f\n' | sed -E 's/.*\.tmp([0-9]+)$/\1/' | sort -u
}

# Lines of Iterates that hold a cut line with a later run's line after it:
# an iterate record ("AI     3     -1234.567 ...") that does not start its
# line.
joined_lines() {
  grep -cE '.(AI|PX|EM|DF) +[0-9]+ +-?[0-9]+\.[0-9]+' "$WORK/run/Iterates" 2>/dev/null || true
}

cd "$WORK/run"
# The folder starts as an uninterrupted run left it: complete older files.
cp -p "$WORK/ref/"* .
out_ms=$((res_ms - best_ms + 10))
declare -A landed
removed_total=0
finished_runs=0
i=0
while ((i < kills)); do
  touch .mark
  sleep 0.01
  log_lines=0
  [ -e TARSIL.log ] && log_lines=$(wc -l < TARSIL.log)
  "$prog" --batch k.par > run.out 2>&1 &
  pid=$!
  start=$(now_ms)
  if ((i >= kills - aimed)); then
    # Aimed at the output stage: from the moment the first result file of
    # the stage is started (its temporary file appears), a random delay
    # within the stage's length.
    kind=output
    until [ -e "FixSolutions.out.tmp$pid" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.002; done
    delay=$(((RANDOM * 32768 + RANDOM) % out_ms))
  else
    kind=any
    delay=$(((RANDOM * 32768 + RANDOM) % (full_ms + 100)))
  fi
  sleep "$(awk -v ms="$delay" 'BEGIN {printf "%.3f", ms / 1000}')"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null && ended=finished || ended=killed
  at=$(($(now_ms) - start))
  temps=$(find . -maxdepth 1 -name '*.tmp[0-9]*' -printf '%f ' | sed 's/\.tmp[0-9]*//g')
  removed=$(tail -n +$((log_lines + 1)) TARSIL.log 2>/dev/null | grep -c ' Removed "' || true)
  removed_total=$((removed_total + removed))
  if [ "$ended" = finished ]; then
    # The run ended before its kill: a run like any other, not a kill.
    finished_runs=$((finished_runs + 1))
    printf '    %-6s ended before its kill at %5d ms; removed %d\n' "$kind" "$at" "$removed"
  else
    i=$((i + 1))
    # Where it landed: the result file being written (its temporary file
    # left), else the newest of its result files.
    newest=none
    for f in SumPedigree.out SumModel.out BestPoint FixSolutions.out RnSoln_animal.dat Residuals.dat SumEstimates.out; do
      [ -e "$f" ] && [ "$f" -nt .mark ] && newest=$f
    done
    case " $temps" in
      *" FixSolutions.out "* | *" RnSoln_animal.dat "* | *" Residuals.dat "* | *" SumEstimates.out "*)
        where="output, writing $(echo "$temps" | grep -oE '(FixSolutions.out|RnSoln_animal.dat|Residuals.dat|SumEstimates.out)' | head -1)" ;;
      *)
        case $newest in
          FixSolutions.out | RnSoln_animal.dat | Residuals.dat | SumEstimates.out) where="output, after $newest" ;;
          BestPoint) where=estimation ;;
          *) where=set-up ;;
        esac ;;
    esac
    landed[$where]=$((${landed[$where]:-0} + 1))
    printf '%3d %-6s killed at %5d ms  %-33s removed %d  left: %s\n' \
      "$i" "$kind" "$at" "$where" "$removed" "${temps:-none}"
  fi
  check_results
  owners=$(temp_owners | wc -l)
  ((owners <= 1)) || fault "temporary files of $owners processes: $(temp_owners | tr '\n' ' ')"
  n=$(joined_lines)
  ((n == 0)) || fault "Iterates: $n lines joined to a cut one"
done

# The last run ends normally and cleans up.
"$prog" --batch k.par > run.out 2>&1 || fault "the last run did not end normally: $(tail -3 run.out)"
check_results
left=$(find . -maxdepth 1 -name '*.tmp*' -printf '%f ')
[ -z "$left" ] || fault "temporary files after the last run: $left"
n=$(joined_lines)
((n == 0)) || fault "Iterates: $n lines joined to a cut one"
# A run's first log line (its date and time), after a line that a kill
# cut, starts a line of its own.
cut_log=$(grep -vE '^ Date ' TARSIL.log | grep -cE ' Date [0-9]{2}-[0-9]{2}-[0-9]{4}' || true)
((cut_log == 0)) || fault "TARSIL.log: $cut_log lines joined to a cut one"

echo "kills: $kills (the last $aimed aimed at the output stage), where they landed:"
for s in "${!landed[@]}"; do echo "  $s: ${landed[$s]}"; done | sort
echo "runs that ended before their kill: $finished_runs"
echo "temporary files removed by later runs: $removed_total; faults: $faults"
((faults == 0))
