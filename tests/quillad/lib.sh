# Shared helpers of the quillad end-to-end tests. Each test sources this
# file with the quillad program as its first argument.
set -uo pipefail

QUILLAD=$(realpath "${1:?usage: $0 <path to quillad>}")
WORK=$(mktemp -d /tmp/quillad-e2e.XXXXXX)
export KX_DATA_DIR="$WORK/data"
export KX_INSTALL_DIR="$(dirname "$QUILLAD")"
unset KX_CONTAINER_MODE
mkdir -p "$KX_DATA_DIR"
# The program's command logs go to the temporary folder: keep them in ours.
export TMPDIR="$WORK/tmp"
mkdir -p "$TMPDIR"
cd "$WORK"

CLEANUP_PIDS=()
CLEANUP_SERVICES=()
cleanup() {
  for s in "${CLEANUP_SERVICES[@]}"; do
    "$QUILLAD" svc remove -s "$s" >/dev/null 2>&1 || true
  done
  for p in "${CLEANUP_PIDS[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Ends the test as skipped (CTest skip code 77) with the reason.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# Runs quillad, keeping its output in $OUT and its status in $RC.
run() {
  OUT=$("$QUILLAD" "$@" 2>&1)
  RC=$?
}

expect_rc() {
  [[ $RC == "$1" ]] || fail "expected status $1, got $RC; output:"$'\n'"$OUT"
}

# The output holds this exact line.
expect_line() {
  grep -qxF -- "$1" <<<"$OUT" || fail "missing line: $1"$'\n'"output:"$'\n'"$OUT"
}

expect_no_line() {
  if grep -qxF -- "$1" <<<"$OUT"; then fail "unexpected line: $1"; fi
}

expect_contains() {
  grep -qF -- "$1" <<<"$OUT" || fail "missing text: $1"$'\n'"output:"$'\n'"$OUT"
}

# A free loopback port chosen by the system.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most $2 seconds) until something accepts TCP on 127.0.0.1:$1;
# gives up early when the process $3 (if given) has ended.
wait_listening() {
  local port=$1 limit=${2:-30} pid=${3:-} i
  for ((i = 0; i < limit * 10; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# A configuration with TLS on the main listener at 127.0.0.1:$PORT and the
# files under $WORK.
write_config() {
  PORT=${PORT:-$(free_port)}
  cat >"$WORK/cfg.yaml" <<CFG
metadataPath: $WORK/meta
databasePath: $WORK/dbs
listenAddress: 127.0.0.1:$PORT
tlsEnabled: true
tlsCertFile: $WORK/certs/server.crt
tlsKeyFile: $WORK/certs/server.key
CFG
}

# An initialisation file with one administrator ($1, "Admin" by default)
# whose password is random, stored only as a bcrypt hash; the password is
# left in $INIT_PASSWORD for tests that sign in.
write_init() {
  local user=${1:-Admin} hash
  INIT_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  hash=$(printf '%s' "$INIT_PASSWORD" | mkpasswd -m bcrypt -R 10 -s) || fail "mkpasswd failed"
  cat >"$WORK/init.yaml" <<INIT
metadataPath: $WORK/meta
users:
  - _id: $user
    password: '$hash'
    role: admin
INIT
}

# Starts "quillad serve -c cfg.yaml" in the background (output in serve.out,
# process id in $SERVE_PID) and waits until it listens on $PORT; skips when a
# part of the server is missing from this build, fails when it never listens.
start_serve() {
  "$QUILLAD" serve -c cfg.yaml >serve.out 2>&1 &
  SERVE_PID=$!
  CLEANUP_PIDS+=("$SERVE_PID")
  if ! wait_listening "$PORT" 30 "$SERVE_PID"; then
    OUT=$(cat serve.out)
    skip_if_missing_part
    fail "serve did not listen on $PORT:"$'\n'"$OUT"
  fi
}

# Skips when the output shows that a part of the server is still missing
# from this build.
skip_if_missing_part() {
  if grep -q "is not part of this build" <<<"$OUT"; then
    skip "$(grep -o '[^:]*is not part of this build[^.]*' <<<"$OUT" | head -1 | sed 's/^ *//')"
  fi
}
