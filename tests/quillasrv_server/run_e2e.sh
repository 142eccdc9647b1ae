#!/usr/bin/env bash
# End-to-end checks of the database server's listener with independent peers.
#   run_e2e.sh tls  <test_server>                       openssl s_client cipher checks
#   run_e2e.sh node <test_server> <proto-dir> <npm-dir> interceptor refusals from grpc-js
# Servers run on 127.0.0.1 with OS-chosen ports in a private temporary folder
# and are stopped on exit.
set -u
mode=$1
server=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/srv-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# Certificates: RSA and ECDSA, each for 127.0.0.1.
make_cert() {  # name keyalg
  local name=$1 alg=$2
  openssl req -x509 -newkey "$alg" $( [ "$alg" = ec ] && echo "-pkeyopt ec_paramgen_curve:P-256" ) \
    -nodes -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/$name.key" -out "$work/$name.pem" >/dev/null 2>&1 || fail "openssl req $name"
}
make_cert rsa rsa:2048
make_cert ec ec

root_hash=$("$server" hash root-pw) || fail "hash"

# start_server <name> <extra yaml> [session-ttl-ms]: sets $port.
start_server() {
  local name=$1 extra=$2 ttl=${3:-}
  mkdir -p "$work/$name"
  cat > "$work/$name/init.yaml" <<YAML
metadataPath: $work/$name/meta
users:
  - {_id: root, password: '$root_hash', role: admin}
YAML
  "$server" init "$work/$name/init.yaml" || fail "init $name"
  cat > "$work/$name/config.yaml" <<YAML
metadataPath: $work/$name/meta
databasePath: $work/$name/dbs
listenAddress: 127.0.0.1:0
$extra
YAML
  mkfifo "$work/$name/in"
  "$server" serve "$work/$name/config.yaml" $ttl < "$work/$name/in" > "$work/$name/out" 2>"$work/$name/err" &
  pids+=($!)
  exec {fd}>"$work/$name/in"   # keeps the server's input open until exit
  for _ in $(seq 1 100); do
    if grep -q '^LISTENING ' "$work/$name/out" 2>/dev/null; then
      port=$(sed -n 's/^LISTENING //p' "$work/$name/out")
      return 0
    fi
    grep -q '^START_FAILED' "$work/$name/out" 2>/dev/null && fail "$name: $(cat "$work/$name/out")"
    sleep 0.1
  done
  fail "$name did not start"
}

# A configuration without a metadata database must not start.
mkdir -p "$work/fresh"
printf 'metadataPath: %s/fresh/meta\ndatabasePath: %s/fresh/dbs\nlistenAddress: 127.0.0.1:0\n' \
  "$work" "$work" > "$work/fresh/config.yaml"
out=$("$server" serve "$work/fresh/config.yaml" < /dev/null)
[ "$out" = "START_FAILED metadata database does not exist" ] || fail "fresh folder: $out"
[ ! -e "$work/fresh/meta" ] || fail "fresh folder: metadata folder was created"

tls_rsa="tlsEnabled: true
tlsCertFile: $work/rsa.pem
tlsKeyFile: $work/rsa.key"
tls_ec="tlsEnabled: true
tlsCertFile: $work/ec.pem
tlsKeyFile: $work/ec.key"

if [ "$mode" = tls ]; then
  start_server rsa "$tls_rsa"; rsa_port=$port
  start_server ec "$tls_ec"; ec_port=$port
  # try <port> <openssl args...>: prints the negotiated cipher or "none".
  try() {
    local port=$1; shift
    local got
    got=$(echo | timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername 127.0.0.1 \
            "$@" 2>/dev/null | sed -n 's/^ *Cipher *: *//p' | head -1)
    [ -z "$got" ] || [ "$got" = "0000" ] || [ "$got" = "(NONE)" ] && got=none
    echo "$got"
  }
  for c in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-CHACHA20-POLY1305; do
    got=$(try "$rsa_port" -tls1_2 -cipher "$c")
    [ "$got" = "$c" ] || fail "RSA listener: $c not negotiated (got $got)"
  done
  for c in ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305; do
    got=$(try "$ec_port" -tls1_2 -cipher "$c")
    [ "$got" = "$c" ] || fail "ECDSA listener: $c not negotiated (got $got)"
  done
  for c in ECDHE-RSA-AES128-SHA256 ECDHE-RSA-AES256-SHA384 ECDHE-RSA-AES128-SHA ECDHE-RSA-AES256-SHA \
           AES128-GCM-SHA256 AES256-GCM-SHA384 AES128-SHA256 DHE-RSA-AES128-GCM-SHA256 \
           DHE-RSA-CHACHA20-POLY1305; do
    got=$(try "$rsa_port" -tls1_2 -cipher "$c@SECLEVEL=0")
    [ "$got" = none ] || fail "RSA listener accepted $c"
  done
  for c in ECDHE-ECDSA-AES128-SHA256 ECDHE-ECDSA-AES256-SHA384 ECDHE-ECDSA-AES128-SHA; do
    got=$(try "$ec_port" -tls1_2 -cipher "$c@SECLEVEL=0")
    [ "$got" = none ] || fail "ECDSA listener accepted $c"
  done
  # Everything a TLS 1.2 client may offer: only the six come back.
  got=$(try "$rsa_port" -tls1_2 -cipher 'ALL:@SECLEVEL=0')
  case "$got" in
    ECDHE-RSA-AES128-GCM-SHA256|ECDHE-RSA-AES256-GCM-SHA384|ECDHE-RSA-CHACHA20-POLY1305) ;;
    *) fail "RSA listener negotiated $got for a client offering every suite" ;;
  esac
  for v in -tls1_1 -tls1; do
    got=$(try "$rsa_port" "$v" -cipher 'ALL:@SECLEVEL=0')
    [ "$got" = none ] || fail "listener accepted $v ($got)"
  done
  echo "PASS: TLS listener offers only the allowed suites"
  exit 0
fi

if [ "$mode" = node ]; then
  protodir=$3
  npmdir=$4
  bash "$here/npm_grpc.sh" "$npmdir"
  rc=$?
  [ $rc -eq 0 ] || exit $rc
  start_server main "$tls_rsa" 1500; main_port=$port
  start_server limited "$tls_rsa
rateLimit: 5"; limited_port=$port
  start_server allow "$tls_rsa
ipAllowList: [10.0.0.0/8]"; allow_port=$port
  NODE_PATH="$npmdir/node_modules" timeout 120 node "$here/interceptors_peer.js" "$protodir" \
    "$work/rsa.pem" "$main_port" "$limited_port" "$allow_port"
  exit $?
fi
fail "unknown mode $mode"
