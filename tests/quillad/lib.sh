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

# A configuration with TLS on the main listener at 127.0.0.1 on a port the
# system picks, and the files under $WORK. The server logs at debug level to
# standard output, where it reports the address it listens on.
write_config() {
  cat >"$WORK/cfg.yaml" <<CFG
metadataPath: $WORK/meta
databasePath: $WORK/dbs
listenAddress: 127.0.0.1:0
tlsEnabled: true
tlsCertFile: $WORK/certs/server.crt
tlsKeyFile: $WORK/certs/server.key
logConfig:
  logLevel: debug
  logOutput: stdout
CFG
}

# Sets $PORT from the $2-th listening address a server reported in the file
# $1, waiting (at most $3 seconds) until it is there; gives up early when the
# process $4 (if given) has ended.
wait_reported_port() {
  local file=$1 nth=$2 limit=${3:-30} pid=${4:-} i line
  for ((i = 0; i < limit * 10; i++)); do
    line=$(grep -ao 'listening on 127\.0\.0\.1:[0-9]*' "$file" 2>/dev/null | sed -n "${nth}p")
    if [[ -n $line ]]; then
      PORT=${line##*:}
      return 0
    fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# Waits (at most $3 seconds) until the file $1 holds the text $2.
wait_for_text() {
  local file=$1 text=$2 limit=${3:-30} i
  for ((i = 0; i < limit * 100; i++)); do
    grep -aqF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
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
# process id in $SERVE_PID), takes the port it reports into $PORT and waits
# until it listens there; fails when it never does.
start_serve() {
  "$QUILLAD" serve -c cfg.yaml >serve.out 2>&1 &
  SERVE_PID=$!
  CLEANUP_PIDS+=("$SERVE_PID")
  if ! wait_reported_port serve.out 1 30 "$SERVE_PID" || ! wait_listening "$PORT" 30 "$SERVE_PID"; then
    fail "serve did not listen:"$'\n'"$(cat serve.out)"
  fi
}
