# Shared parts of the whole-run benchmark scripts (bench/*_run.sh), which
# source this file from the top of the source tree after `set -euo
# pipefail`.

# bench_build JOBS: the release build of tarsil and the data generator,
# quietly, with JOBS compile jobs; root is the top of the source tree.
bench_build() {
  root=$(pwd)
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$1" --target tarsil gendata >/dev/null
}

# bench_par PREFIX TRAITS: the parameter file of the generated model with
# TRAITS traits (herd-year-season and sex fixed, the animal with its
# relationship matrix) at variances 3 and 4 and covariances 0.5 and 1.
bench_par() {
  local t=$2 cols="" traits=""
  for i in $(seq 1 "$t"); do cols+="y$i"$'\n'; traits+="TRAIT y$i $i -99"$'\n'; done
  if [ "$t" -eq 1 ]; then
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS %s.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\n' "$1" "$1"
  else
    printf 'DATA %s.dat\nanimal\nhys 10000000\nsex 2\nage\n%sEND\nPEDS %s.ped\nANALYSIS MUV %s\nMODEL EQ\nFIX hys\nFIX sex\nRAN animal NRM\n%sEND MODEL\n' \
      "$1" "$cols" "$1" "$t" "$traits"
    printf 'VAR animal %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="3.0 " || line+="0.5 "; done; echo "$line"; done
    printf 'VAR ERROR %s\n' "$t"
    for i in $(seq 1 "$t"); do line=""; for j in $(seq "$i" "$t"); do [ "$i" -eq "$j" ] && line+="4.0 " || line+="1.0 "; done; echo "$line"; done
  fi
}

# timed LOG COMMAND...: runs the command with its output in LOG under
# /usr/bin/time (a failure does not end the script); sets wall (s), user
# (processor s) and mem (peak kB).
timed() {
  /usr/bin/time -f "%e %U %M" -o time.txt "${@:2}" > "$1" 2>&1 || true
  read -r wall user mem < time.txt
}

# bench_threads: the number of threads a run uses.
bench_threads() { echo "${OMP_NUM_THREADS:-$(nproc)}"; }
