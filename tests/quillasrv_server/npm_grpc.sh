#!/usr/bin/env bash
# Installs @grpc/grpc-js and @grpc/proto-loader into <npm-dir> (a folder of
# the build tree) when they are missing, never globally.
#   npm_grpc.sh <npm-dir>
# Exits 0 when the modules are there, 77 (test skipped) when Node or npm is
# missing or the npm registry cannot be reached.
set -u
npmdir=$1

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIP: node and npm are needed"
  exit 77
fi
have_modules() {
  [ -f "$npmdir/node_modules/@grpc/grpc-js/package.json" ] &&
    [ -f "$npmdir/node_modules/@grpc/proto-loader/package.json" ]
}
if ! have_modules; then
  mkdir -p "$npmdir"
  echo "installing @grpc/grpc-js and @grpc/proto-loader into $npmdir"
  # Install scripts are not run: both packages are plain JavaScript.
  if ! timeout 300 npm install --prefix "$npmdir" --no-audit --no-fund --ignore-scripts \
      --fetch-retries=1 --fetch-timeout=60000 \
      '@grpc/grpc-js@^1.14.0' '@grpc/proto-loader@^0.8.0' || ! have_modules; then
    echo "SKIP: npm could not install @grpc/grpc-js and @grpc/proto-loader (is the npm registry reachable?)"
    exit 77
  fi
fi
exit 0
