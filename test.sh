#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: ./test.sh [extra ctest arguments]
#   KX_BUILD_DIR       build folder (default: build/test)
#   KX_SANITIZE        e.g. address,undefined to build and test only with sanitizers
#   KX_SANITIZE_UNIT   1 (default) also builds the unit tests with the address and
#                      undefined-behaviour sanitizers and runs them; 0 skips that
#                      pass
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

scripts/install-deps.sh

build=${KX_BUILD_DIR:-build/test}
jobs=$(nproc)
export CCACHE_BASEDIR="$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_SANITIZE="${KX_SANITIZE:-}" -DKX_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
if [[ -z "${KX_SANITIZE:-}" && "${KX_SANITIZE_UNIT:-1}" == 1 ]]; then
  asan="${build}-asan"
  cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKX_SANITIZE=address,undefined -DKX_BUILD_BENCH=OFF
  cmake --build "$asan" -j "$jobs"
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 -L unit "$@"
fi
