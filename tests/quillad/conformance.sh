#!/usr/bin/env bash
# The shared behaviour cases of the database interfaces, run through the
# remote client against the quillad program itself: a fresh server folder,
# its own certificate, one administrator, serving TLS on a loopback port
# the system picks.
#   conformance.sh <quillad> <conformance client program>
source "$(dirname "$0")/lib.sh"
CLIENT=$(realpath "${2:?usage: $0 <quillad> <conformance client>}")

write_config
run crt ensure -c cfg.yaml
expect_rc 0

write_init conformance
run init -i init.yaml
expect_rc 0

start_serve

KX_QUILLAD_URI="quilladbs://conformance:$INIT_PASSWORD@127.0.0.1:$PORT?tlsCA=$WORK/certs/server.crt&timeout=20s" \
  "$CLIENT"
rc=$?

kill -INT "$SERVE_PID"
wait "$SERVE_PID"
stop_rc=$?
((rc == 0)) || fail "conformance cases failed against quillad"
((stop_rc == 0)) || fail "quillad ended with $stop_rc after SIGINT:"$'\n'"$(cat serve.out)"
echo "PASS"
