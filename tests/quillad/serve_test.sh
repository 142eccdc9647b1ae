#!/usr/bin/env bash
# serve in the foreground: listens, and an interrupt ends it with status 0
# well within 30 s, also when a second interrupt arrives while it stops.
#   serve_test.sh <quillad> <hold_call program>
source "$(dirname "$0")/lib.sh"
HOLD=$(realpath "${2:?usage: $0 <quillad> <hold_call program>}")

write_config
write_init admin
run crt ensure -c cfg.yaml
expect_rc 0
# Without the metadata database the start fails and says so.
run serve -c cfg.yaml
expect_rc 1
expect_contains "metadata database does not exist"

run init -i init.yaml
expect_rc 0

for round in 1 2; do
  start_serve
  pid=$SERVE_PID
  if ((round == 2)); then
    # A call held open keeps the stop going until it ends, so that the second
    # interrupt surely comes while the server stops.
    rm -f hold.in
    mkfifo hold.in
    "$HOLD" "127.0.0.1:$PORT" certs/server.crt admin "$INIT_PASSWORD" <hold.in >hold.out 2>&1 &
    hold_pid=$!
    CLEANUP_PIDS+=("$hold_pid")
    exec {hold_fd}>hold.in
    wait_for_text hold.out HOLDING 30 || fail "no call held:"$'\n'"$(cat hold.out)"
  fi
  start=$(date +%s)
  kill -INT "$pid"
  if ((round == 2)); then
    wait_for_text serve.out "Beginning server shutdown" 30 || fail "the stop did not begin"
    kill -INT "$pid" || fail "serve ended before the second interrupt"
    exec {hold_fd}>&-  # the held call ends; the stop can finish
    wait "$hold_pid"
    grep -qx "FINISHED 0 " hold.out || fail "the call was not held through the stop:"$'\n'"$(cat hold.out)"
  fi
  wait "$pid"
  rc=$?
  took=$(($(date +%s) - start))
  [[ $rc == 0 ]] || fail "serve ended with $rc after SIGINT:"$'\n'"$(cat serve.out)"
  ((took < 30)) || fail "serve took ${took}s to stop"
  if wait_listening "$PORT" 1; then fail "port $PORT still open after the stop"; fi
done
echo "PASS"
