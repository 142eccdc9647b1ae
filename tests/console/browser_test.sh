#!/usr/bin/env bash
# Runs browser_test.js (headless Chromium over playwright-core, installed
# into the build tree) against a server and console the test starts.
# usage: browser_test.sh <console_server> <npm folder>
set -uo pipefail
SERVER=$(realpath "${1:?usage: $0 <console_server> <npm folder>}")
NPMDIR=${2:?}
CHROME=$(command -v chromium || true)
if [[ -z $CHROME ]] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: chromium, node or npm missing (scripts/install-deps.sh installs them)"
  exit 77
fi
mkdir -p "$NPMDIR"
if [[ ! -d $NPMDIR/node_modules/playwright-core ]]; then
  (cd "$NPMDIR" && npm install --no-audit --no-fund playwright-core@1 >/dev/null 2>&1) || {
    echo "SKIP: playwright-core could not be installed from npm"
    exit 77
  }
fi
WORK=$(mktemp -d /tmp/console-browser.XXXXXX)
PID=
cleanup() {
  [[ -n $PID ]] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
cat >"$WORK/config.yaml" <<CFG
metadataPath: $WORK/meta
databasePath: $WORK/dbs
listenAddress: 127.0.0.1:0
webUISettings:
  enabled: true
  listenAddress: 127.0.0.1:0
  metricsEnabled: true
  useCSRF: true
  securityConfig:
    enable: true
CFG
"$SERVER" "$WORK/config.yaml" admin:admin:pw >"$WORK/out" 2>"$WORK/err" &
PID=$!
for _ in $(seq 100); do
  grep -q '^CONSOLE ' "$WORK/out" && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
ADDR=$(sed -n 's/^CONSOLE //p' "$WORK/out")
[[ -n $ADDR ]] || { cat "$WORK/err" >&2; echo "FAIL: the console did not start"; exit 1; }
HERE=$(dirname "$(realpath "$0")")
NODE_PATH="$NPMDIR/node_modules" node "$HERE/browser_test.js" "http://$ADDR" "$CHROME"
