#!/usr/bin/env bash
# serve in the foreground: listens, and an interrupt ends it with status 0
# well within 30 s, also when a second interrupt arrives while it stops.
source "$(dirname "$0")/lib.sh"

write_config
write_init
run crt ensure -c cfg.yaml
expect_rc 0
# Without the metadata database the start fails and says so.
run serve -c cfg.yaml
skip_if_missing_part
expect_rc 1
expect_contains "metadata database does not exist"

run init -i init.yaml
skip_if_missing_part
expect_rc 0

for round in 1 2; do
  start_serve
  pid=$SERVE_PID
  start=$(date +%s)
  kill -INT "$pid"
  if ((round == 2)); then
    sleep 0.05
    kill -INT "$pid" 2>/dev/null || true
  fi
  wait "$pid"
  rc=$?
  took=$(($(date +%s) - start))
  [[ $rc == 0 ]] || fail "serve ended with $rc after SIGINT:"$'\n'"$(cat serve.out)"
  ((took < 30)) || fail "serve took ${took}s to stop"
  if wait_listening "$PORT" 1; then fail "port $PORT still open after the stop"; fi
done
echo "PASS"
