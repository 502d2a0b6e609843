#!/usr/bin/env bash
# Installs the dependencies, builds the optimised program and runs the
# example analysis in a scratch copy of examples/ (build/example-run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
bash scripts/install-deps.sh
cmake --preset release >/dev/null
# As many compiles as the cores and the memory available allow (up to
# 0.6 GB each).
cmake --build --preset release -j "$(parallel_jobs 700)" --target tarsil
run=build/example-run
rm -rf "$run"
mkdir -p "$run"
cp examples/gryphon.* "$run"/
cd "$run"
set +e
../release/tarsil --batch gryphon.par
status=$?
set -e
echo
if [ $status -eq 0 ]; then
  echo "example: the analysis ran to its end; results are in $run"
else
  echo "example: tarsil stopped with status $status (see the message above and $run/TARSIL.log)"
fi
exit $status
