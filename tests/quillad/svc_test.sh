#!/usr/bin/env bash
# The service cycle through the service manager: install, start, status,
# stop, restart, remove.
source "$(dirname "$0")/lib.sh"

write_config
write_init
run crt ensure -c cfg.yaml
expect_rc 0
CLEANUP_SERVICES+=(kx-quillad)

# Polls the status (at most 30 s) until the service runs.
wait_running() {
  local i
  for ((i = 0; i < 300; i++)); do
    run svc status -s kx-quillad
    [[ "$OUT" == "[4] running" ]] && return 0
    sleep 0.1
  done
  fail "service not running: $OUT"
}

run svc install -s kx-quillad -c cfg.yaml -i init.yaml
expect_rc 0
expect_line "QuillaDB Server initialized successfully"
expect_line "QuillaDB Server system service \`kx-quillad\`: unit file created"
run svc install -s kx-quillad -c other.yaml
expect_rc 0
expect_line "QuillaDB Server system service \`kx-quillad\`: unit file unchanged"
grep -qF "$WORK/cfg.yaml" "$KX_DATA_DIR/services/kx-quillad.svc.json" ||
  fail "the registration lost the first command line"
run svc install -s kx-quillad -c cfg.yaml -i init.yaml
expect_rc 1
expect_line "QuillaDB Server system service \`kx-quillad\` already exists, refusing to initialize over it"

run svc status
expect_line "[9] non-existent"
run svc status -s kx-quillad
expect_line "[1] stopped"
run svc restart -s kx-quillad
expect_rc 1
expect_line "could not send control=1: The service has not been started."

run svc start -s kx-quillad
expect_rc 0
[[ -z "$OUT" ]] || fail "svc start printed: $OUT"
for ((i = 0; i < 300; i++)); do
  run svc status -s kx-quillad
  [[ "$OUT" == "[4] running" || "$OUT" == "[1] stopped" ]] && break
  sleep 0.1
done
SERVICE_LOG="$KX_DATA_DIR/services/kx-quillad.log"
if [[ "$OUT" != "[4] running" ]]; then
  fail "service did not run; its log:"$'\n'"$(cat "$SERVICE_LOG" 2>/dev/null)"
fi
# Each start of the service reports its address once more in its log.
wait_reported_port "$SERVICE_LOG" 1 30 || fail "service reported no address; its log:"$'\n'"$(cat "$SERVICE_LOG")"
wait_listening "$PORT" 30 || fail "service does not listen on $PORT"
run svc start -s kx-quillad
expect_rc 1
[[ -z "$OUT" ]] || fail "svc start printed: $OUT"
run init -s kx-quillad -i init.yaml
expect_rc 1
expect_line "QuillaDB Server system service \`kx-quillad\` is already running, cannot initialize a running service"

run svc stop -s kx-quillad
expect_rc 0
run svc status -s kx-quillad
expect_line "[1] stopped"
if wait_listening "$PORT" 1; then fail "port still open after svc stop"; fi

run svc start -s kx-quillad
expect_rc 0
wait_running
wait_reported_port "$SERVICE_LOG" 2 30 || fail "second start reported no address"
run svc restart -s kx-quillad
expect_rc 0
wait_running
wait_reported_port "$SERVICE_LOG" 3 30 || fail "restart reported no address"
wait_listening "$PORT" 30 || fail "service does not listen after restart"

run svc remove -s kx-quillad
expect_rc 0
[[ -z "$OUT" ]] || fail "svc remove printed: $OUT"
run svc status -s kx-quillad
expect_line "[9] non-existent"
if wait_listening "$PORT" 1; then fail "port still open after svc remove"; fi
run svc remove -s kx-quillad
expect_rc 0
[[ -z "$OUT" ]] || fail "svc remove of a missing service printed: $OUT"
echo "PASS"
