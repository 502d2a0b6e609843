#!/usr/bin/env bash
# SNP analysis runs (--tolp) on synthetic data (not run by CI): the model of
# the 100,000-animal REML benchmark (herd-year-season, sex, animal) with the
# first covariable as the SNP covariable, fitted for NSNP SNPs whose allele
# counts gendata drops through the pedigree (--alleles), and the same run
# with one SNP; their difference per SNP is the time of one SNP beside the
# one build and factorisation. With BEFORE set to another tarsil binary the
# same two runs are made with it too, for a figure side by side.
#   NSNP=1000 N=100000 [BEFORE=/path/to/tarsil] bash bench/tolp_run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build 3
WORK=${WORK:-/tmp/tarsil-tolp}
N=${N:-100000}
NSNP=${NSNP:-1000}
rm -rf "$WORK"; mkdir -p "$WORK"; cd "$WORK"
"$root/build/release/bench/gendata" --animals "$N" --traits 1 --seed 1 --out "$WORK/g" --alleles "$NSNP" >/dev/null
mv QTLAllels.dat all_snps.txt
printf 'DATA g.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS g.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nCOV age(1)\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\nSPECIAL\nQTLEFF age(1)\nEND\n' > g.par
run() {  # $1 binary, $2 SNPs
  head -n "$2" all_snps.txt > QTLAllels.dat
  rm -f QTLSolutions.dat
  /usr/bin/time -f "%e %U %M" -o time.txt "$1" --tolp --batch g.par > run.log 2>&1
  read -r wall user mem < time.txt
  echo "$wall $user $mem $(wc -l < QTLSolutions.dat)"
}
report() {  # $1 label, $2 binary
  read -r w1 u1 m1 l1 < <(run "$2" 1)
  read -r wn un mn ln < <(run "$2" "$NSNP")
  cp QTLSolutions.dat "QTLSolutions.$1"
  per=$(awk -v a="$w1" -v b="$wn" -v n="$NSNP" 'BEGIN { printf "%.4f", (b - a) / (n - 1) }')
  echo "tolp $1, $N animals: 1 SNP ${w1}s (build, order, factor), $NSNP SNPs ${wn}s, per SNP ${per}s, lines $ln, peak ${mn} kB, threads $(bench_threads)"
}
[ -n "${BEFORE:-}" ] && report before "$BEFORE"
report now "$root/build/release/tarsil"
if [ -n "${BEFORE:-}" ]; then
  if cmp -s QTLSolutions.before QTLSolutions.now; then echo "QTLSolutions.dat: the same bytes"; else echo "QTLSolutions.dat: files differ"; fi
fi
cd "$root"
rm -rf "$WORK"
