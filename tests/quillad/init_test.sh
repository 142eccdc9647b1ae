#!/usr/bin/env bash
# init: soft and hard initialisation of the metadata database.
source "$(dirname "$0")/lib.sh"

run init
expect_rc 1
expect_line "Initialization file not specified, use --initfile or -i to specify it"
run init -i "$WORK/none.yaml"
expect_rc 1
expect_line "Initialization file does not exist: $WORK/none.yaml"
run init -s "" -i x
expect_rc 1
expect_line "Service name not specified, use --servicename or -s to specify it"

write_init
# With the service manager's state unreadable the service status cannot be
# taken: init refuses, except in container mode, which never asks.
touch "$KX_DATA_DIR/services"
run init -i init.yaml
expect_rc 1
[[ -z $(ls -A "$WORK" | grep -x meta) ]] || fail "init went on without the service status"
KX_CONTAINER_MODE=1 run init -i init.yaml
expect_rc 0
rm -rf "$WORK/meta" "$KX_DATA_DIR/services"

run init -i init.yaml
expect_rc 0
expect_line "Initialization file: $WORK/init.yaml"
expect_line "Soft initialization requested, existing metadata database will not be overwritten"
expect_line "QuillaDB Server initialized successfully"
[[ -d meta/6d65746164617461 ]] || fail "no metadata database"

run init -i init.yaml
expect_rc 1
expect_contains "Error initializing users for service \`quillad\` from file \`$WORK/init.yaml\`: "
expect_contains "metadata directory already exists: $WORK/meta"
expect_line "Please check that the system service is STOPPED or NON-EXISTENT,"
expect_line "and that the initialization file is correct and accessible."

run init -i init.yaml --hard
expect_rc 0
expect_line "Hard initialization requested, existing metadata database will be overwritten"
expect_line "QuillaDB Server initialized successfully"
echo "PASS"
