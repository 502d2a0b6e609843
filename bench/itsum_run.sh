#!/bin/sh
# Whole-run timing of the iterative summation: a model of 42 traits and the
# estimates files of all 861 bivariate analyses (residual and animal
# matrices), each a 2 x 2 part of one positive-definite matrix with a few
# per cent of noise, weights 1 to 3. Not run by CI.
#
#   bench/itsum_run.sh [path of tarsil]     (default build/release/tarsil)
set -e
TARSIL=$(readlink -f "${1:-build/release/tarsil}")
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
awk -v nq=42 'BEGIN {
  srand(17)
  p = "p.par"
  printf "ANALYSIS MUV %d\nDATA d.dat\n", nq > p
  for (t = 1; t <= nq; t++) printf "TR%d trait\nanimal 500\nherd 5\ny%d\n", t, t > p
  printf "END\nMODEL" > p
  for (t = 1; t <= nq; t++) printf (t % 10 == 1 ? "\nFIX herd %d" : " %d"), t > p
  for (t = 1; t <= nq; t++) printf (t % 10 == 1 ? "\nRAN animal IDE %d" : " %d"), t > p
  printf "\n" > p
  for (t = 1; t <= nq; t++) printf "TRAIT y%d %d\n", t, t > p
  printf "END MODEL\n" > p
  split("residual animal", names, " ")
  for (m = 1; m <= 2; m++) {
    printf "VAR %s %d\n", names[m], nq > p
    for (i = 1; i <= nq; i++) { for (j = i; j <= nq; j++) printf " %s", (i == j ? "1" : "0") > p; printf "\n" > p }
  }
  for (i = 1; i <= nq; i++) for (j = i + 1; j <= nq; j++) {
    f = sprintf("EstimSubSet%d+%d.dat", i, j)
    printf "   2  y%d  y%d\n%4d%4d\n", i, j, i, j > f
    for (m = 1; m <= 2; m++) {
      s = (m == 1 ? 1.0 : 0.6)
      vi = s * (1 + i) * (1 + 0.05 * (rand() - 0.5)); vj = s * (1 + j) * (1 + 0.05 * (rand() - 0.5))
      c = 0.3 * sqrt(vi * vj) / ((1 + j - i) * (1 + j - i)) * (1 + 0.1 * (rand() - 0.5))
      printf "%4d%4d    %-20s\n %.12g %.12g\n %.12g %.12g\n", m - 1, 2, names[m], vi, c, c, vj > f
    }
    printf "  \n 100 100\n 100 50 100\n 300\n" > f
    close(f)
    printf "%s %d\n", f, 1 + (i + j) % 3 > "SubSetsList"
  }
}'
/usr/bin/time -f "elapsed %e s, peak memory %M kB" "$TARSIL" --batch --itsum p.par | grep -E "Iterate no|Output files|time"
