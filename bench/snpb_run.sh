#!/usr/bin/env bash
# SNP-BLUP (--snpb) on generated genotypes (not run by CI): M markers on N
# animals with a record each (allele counts drawn at M frequencies, centred
# by twice the frequency; records from marker effects of standard
# deviation 0.1, a sex effect and a residual of variance 1; the variance of
# each marker 0.01), the model of section 10.12 of the manual. Each run in
# a folder of its own under $WORK, the file of the markers' covariances
# (M(M+1)/2 values, 3.2 GB for 20,000 markers) removed after each run. The
# lines give wall-clock and processor seconds, the peak and the road the run
# took. With BEFORE set to another tarsil binary, PAIRS pairs of runs, the
# two in turn, and whether their solutions agree (six digits of the
# solution files).
#   M=20000 N=300 [PAIRS=3] [BEFORE=/path/to/tarsil] OMP_NUM_THREADS=4 bash bench/snpb_run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 3
M=${M:-20000}
N=${N:-300}
PAIRS=${PAIRS:-1}
WORK=${WORK:-/tmp/tarsil-snpb}
rm -rf "$WORK"; mkdir -p "$WORK/data"; cd "$WORK/data"
awk -v m="$M" -v n="$N" 'BEGIN {
  srand(1);
  for (k = 1; k <= m; ++k) { f[k] = 0.1 + 0.8 * rand(); e[k] = 0.1 * (rand() + rand() + rand() + rand() - 2) * 1.732 }
  baf = "animal_USR" m ".baf"
  for (a = 1; a <= n; ++a) {
    g = 0
    for (k = 1; k <= m; ++k) {
      z = (rand() < f[k]) + (rand() < f[k]) - 2 * f[k]; g += z * e[k]
      printf "%s%.6g", (k > 1 ? " " : ""), z > baf
    }
    printf "\n" > baf
    sex = 1 + a % 2
    printf "%d 1 %d %.6f\n", 100 + a, sex, 20 + (sex == 2) + g + (rand() + rand() + rand() + rand() - 2) * 1.732 > "snp.dat"
  }
}'
{
  printf 'DATA snp.dat\nanimal %s\nsnp 1\nsex 2\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\nRAN snp(%s,USR) IDE\n' "$N" "$M"
  printf 'RRC animal\nSUBJ animal\nTR y\nEND\nVAR snp %s DIA\n' "$M"
  awk -v m="$M" 'BEGIN { for (k = 1; k <= m; ++k) printf "0.01%s", (k % 15 == 0 || k == m) ? "\n" : " " }'
  printf 'VAR residual 1 HOM\n1.0\nSPECIAL\nMARKER snp %s\nEND\n' "$M"
} > snp.par
run() {  # $1 label, $2 binary
  local dir=$WORK/$1
  rm -rf "$dir"; mkdir -p "$dir"; cp -l "$WORK"/data/* "$dir"; cd "$dir"
  timed run.log "$2" --snpb --batch snp.par
  local road
  road=$(tr -s ' \n' ' ' < run.log | grep -o 'Dense mixed model equations: .*' | sed 's/ \*\*\*Time.*//; s/ (the genotypes.*//; s/.*); //' || true)
  echo "snpb $1, $M markers, $N animals: wall ${wall}s, processor ${user}s, peak ${mem} kB, threads $(bench_threads); ${road:-$(tail -1 run.log)}"
  rm -f RRCovars_*.dat recoded*.bin
  cd "$root"
}
for p in $(seq 1 "$PAIRS"); do
  [ -n "${BEFORE:-}" ] && run before "$BEFORE"
  run now "$root/build/release/tarsil"
done
if [ -n "${BEFORE:-}" ]; then
  for f in RnSoln_snp.dat FixSolutions.out Residuals.dat; do
    if cmp -s "$WORK/before/$f" "$WORK/now/$f"; then echo "$f: the same bytes"; else echo "$f: files differ"; fi
  done
fi
rm -rf "$WORK"
