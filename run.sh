#!/usr/bin/env bash
# Installs what is missing, builds the Release programs and starts the ones
# that exist so far with a local data folder under ./.run/.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

scripts/install-deps.sh

build=${KX_BUILD_DIR:-build/release}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

export KX_INSTALL_DIR="$root/$build"
export KX_DATA_DIR="$root/.run"
mkdir -p "$KX_DATA_DIR"

started=0
# Programs are started here as they come into being (quillad first).
if [[ -x "$build/quillad/quillad" && -f scripts/run-quillad.sh ]]; then
  scripts/run-quillad.sh "$build"
  started=1
fi

if ((started == 0)); then
  echo "Built the libraries in $build; no program exists yet to start."
fi
