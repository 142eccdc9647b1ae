#!/usr/bin/env bash
# The shared behaviour cases of the database interfaces, run through the
# remote client against the quillad program itself: a fresh server folder,
# its own certificate, one administrator, serving TLS on a free loopback
# port.
#   conformance.sh <quillad> <conformance client program>
source "$(dirname "$0")/lib.sh"
CLIENT=$(realpath "${2:?usage: $0 <quillad> <conformance client>}")

write_config
run crt ensure -c cfg.yaml
expect_rc 0

pw=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
hash=$(printf '%s' "$pw" | mkpasswd -m bcrypt -R 10 -s) || fail "mkpasswd failed"
cat >"$WORK/init.yaml" <<INIT
metadataPath: $WORK/meta
users:
  - _id: conformance
    password: '$hash'
    role: admin
INIT
run init -i init.yaml
skip_if_missing_part
expect_rc 0

"$QUILLAD" serve -c cfg.yaml >serve.out 2>&1 &
pid=$!
CLEANUP_PIDS+=("$pid")
if ! wait_listening "$PORT" 30 "$pid"; then
  OUT=$(cat serve.out)
  skip_if_missing_part
  fail "serve did not listen on $PORT:"$'\n'"$OUT"
fi

KX_QUILLAD_URI="quilladbs://conformance:$pw@127.0.0.1:$PORT?tlsCA=$WORK/certs/server.crt&timeout=20s" \
  "$CLIENT"
rc=$?

kill -INT "$pid"
wait "$pid"
stop_rc=$?
((rc == 0)) || fail "conformance cases failed against quillad"
((stop_rc == 0)) || fail "quillad ended with $stop_rc after SIGINT:"$'\n'"$(cat serve.out)"
echo "PASS"
