#!/usr/bin/env bash
# Installs everything tarsil needs to build and test, from Debian packages.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake ninja-build
  libopenblas-openmp-dev   # BLAS and LAPACK, OpenMP flavour
  libopenblas0-pthread     # the build with threads of its own, which the tests run too
  libsuitesparse-dev       # AMD ordering
  libgtest-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The OpenMP build stays the one the system loads: the build with threads
# of its own would take priority once installed. The choice is fixed
# before the install, so that no program starts with the other build in
# between; a choice the system's owner made by hand is left as it is.
openmp=/usr/lib/x86_64-linux-gnu/openblas-openmp
keep_openmp() {
  for lib in libopenblas.so.0 libblas.so.3 liblapack.so.3; do
    group="$lib-x86_64-linux-gnu"
    if [ -e "$openmp/$lib" ] && update-alternatives --query "$group" 2>/dev/null | grep -q '^Status: auto'; then
      $SUDO update-alternatives --quiet --set "$group" "$openmp/$lib"
    fi
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  keep_openmp
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
keep_openmp
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
keep_openmp
