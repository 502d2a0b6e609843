#!/usr/bin/env bash
# SNP analysis runs (--tolp) on synthetic data (not run by CI): the model of
# the 100,000-animal REML benchmark (herd-year-season, sex, animal) with the
# first covariable as the SNP covariable, fitted for NSNP SNPs of random
# allele counts, and the same run with one SNP; their difference per SNP is
# the time of one SNP beside the one build and factorisation.
#   NSNP=1000 N=100000 bash bench/tolp_run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target tarsil gendata >/dev/null
WORK=${WORK:-/tmp/tarsil-tolp}
N=${N:-100000}
NSNP=${NSNP:-1000}
rm -rf "$WORK"; mkdir -p "$WORK"; cd "$WORK"
"$root/build/release/bench/gendata" --animals "$N" --traits 1 --seed 1 --out g >/dev/null
printf 'DATA g.dat\nanimal\nhys 10000000\nsex 2\nage\ny1\nEND\nPEDS g.ped\nANALYSIS UNI\nMODEL\nFIX hys\nFIX sex\nCOV age(1)\nRAN animal NRM\nTRAIT y1 -99\nEND MODEL\nVAR animal 1\n3.0\nVAR ERROR 1\n4.0\nSPECIAL\nQTLEFF age(1)\nEND\n' > g.par
nsub=$(wc -l < g.dat)
snps() {  # $1 SNPs of nsub digits 0..2
  awk -v n="$nsub" -v m="$1" 'BEGIN { srand(7); for (q = 0; q < m; q++) { s = ""; for (i = 0; i < n; i++) s = s int(rand() * 3); print s } }'
}
run() {  # $1 SNPs
  snps "$1" > QTLAllels.dat
  rm -f QTLSolutions.dat
  /usr/bin/time -f "%e %U %M" -o time.txt "$root/build/release/tarsil" --tolp --batch g.par > run.log 2>&1
  read -r wall user mem < time.txt
  echo "$wall $user $mem $(wc -l < QTLSolutions.dat)"
}
read -r w1 u1 m1 l1 < <(run 1)
read -r wn un mn ln < <(run "$NSNP")
per=$(awk -v a="$w1" -v b="$wn" -v n="$NSNP" 'BEGIN { printf "%.4f", (b - a) / (n - 1) }')
echo "tolp $N animals: 1 SNP ${w1}s (build, order, factor), $NSNP SNPs ${wn}s, per SNP ${per}s, lines $ln, peak ${mn} kB, threads ${OMP_NUM_THREADS:-$(nproc)}"
rm -f QTLAllels.dat
cd "$root"
