#!/usr/bin/env bash
# The command tree: help, subcommand refusals, info and license.
source "$(dirname "$0")/lib.sh"

run info --json
expect_rc 0
expected='{"name":"quillad","libraryVersion":"6.14.0","dataLayoutVersion":"6.1.0","minCompatibleDataLayoutVersion":"6.0.0","os":"windows","arch":"amd64"}'
[[ "$OUT" == "$expected" ]] || fail "info --json printed: $OUT"
run info --json --compact
[[ "$OUT" == "$expected" ]] || fail "info --json --compact printed: $OUT"

run info --compact
expect_rc 0
[[ "$OUT" != *$'\e[2J'* ]] || fail "compact info cleared the screen"
expect_contains "QuillaDB Server • v6.14.0 • Microsoft Windows"
expect_contains "Architecture: amd64"

run info
expect_rc 0
expect_contains $'\e[H\e[2J'
expect_contains "  Version:      6.14.0"
expect_contains "  Data Layout:  6.1.0"
expect_contains "2021-$(date +%Y) Korvalith, Inc."

run
expect_rc 0
expect_contains "Subcommands:"
run svc
expect_rc 0
expect_line "svc requires a subcommand, please see --help"
run crt
expect_rc 0
expect_line "crt requires a subcommand, please see --help"
run no-such-command
expect_rc 1
run svc status --no-such-flag
expect_rc 1

run serve
expect_rc 1
expect_line "Configuration file not specified, use --cfg or -c to specify it"
expect_line "configuration file not specified, use --cfg or -c to specify it"
run serve -c "$WORK/missing.yaml"
expect_rc 1
expect_line "Configuration file does not exist: $WORK/missing.yaml"

run svc status
expect_rc 0
expect_line "[9] non-existent"
run svc status -s ""
expect_rc 1
expect_line "Service name not specified, use --servicename or -s to specify it"

run export --type binary
expect_rc 1
expect_line "export is not available in this version of quillad"

run license --third-party
expect_rc 0
expect_line "@rocksdb license:"
echo "PASS"
