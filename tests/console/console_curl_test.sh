#!/usr/bin/env bash
# The web console's API driven by curl against a real database server with
# its console (console_server), on a loopback port the OS picks.
# usage: console_curl_test.sh <console_server>
set -uo pipefail

SERVER=$(realpath "${1:?usage: $0 <console_server>}")
WORK=$(mktemp -d /tmp/console-e2e.XXXXXX)
PID=
cleanup() {
  [[ -n $PID ]] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
export TMPDIR="$WORK/tmp"
mkdir -p "$TMPDIR"

FAILS=0
SKIPS=()
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }

cat >config.yaml <<EOF
metadataPath: $WORK/meta
databasePath: $WORK/dbs
listenAddress: 127.0.0.1:0
webUISettings:
  enabled: true
  listenAddress: 127.0.0.1:0
  globalRateLimit: 1000
  perIPRateLimit: 100
  metricsEnabled: true
  useCSRF: true
EOF
"$SERVER" config.yaml admin:admin:pw reader:ro:pw >server.out 2>server.err &
PID=$!
for _ in $(seq 100); do
  grep -q '^CONSOLE ' server.out && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
ADDR=$(sed -n 's/^CONSOLE //p' server.out)
[[ -n $ADDR ]] || { cat server.err >&2; echo "FAIL: the console did not start" >&2; exit 1; }
BASE="http://$ADDR"
JAR="$WORK/cookies"

# c <method> <path> [curl args...]: the answer body in $BODY, the status in $CODE.
c() {
  local method=$1 path=$2
  shift 2
  local out
  out=$(curl -s -b "$JAR" -c "$JAR" -X "$method" -w '\n%{http_code}' "$@" "$BASE$path")
  CODE=${out##*$'\n'}
  BODY=${out%$'\n'*}
}
expect() {  # expect <code> <what> [substring of the body]
  if [[ $CODE != "$1" ]]; then fail "$2: status $CODE, want $1; body: $BODY"; return 1; fi
  if [[ $# -ge 3 && $BODY != *"$3"* ]]; then fail "$2: body lacks $3; body: $BODY"; return 1; fi
  ok "$2"
}

# The application page and the CSRF cookie.
c GET /
expect 200 "GET / serves the application" "<title>QuillaDB Console</title>"
CSRF=$(awk '$6 == "_csrf" {print $7}' "$JAR")
[[ ${#CSRF} == 32 ]] || fail "no CSRF cookie"
H=(-H "X-CSRF-Token: $CSRF")

# CSRF: an unsafe request without the header is refused.
c POST /api/auth/login -H 'Content-Type: application/json' -d '{"username":"admin","password":"pw"}'
expect 403 "POST without X-CSRF-Token is refused" "csrf"

# Sign-in, JSON and form.
c POST /api/auth/login "${H[@]}" -H 'Content-Type: application/json' -d '{"username":"admin","password":"pw"}'
expect 200 "login with JSON" '"token":'
TOKEN=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$BODY")
c POST /api/auth/login "${H[@]}" --data-urlencode username=reader --data-urlencode password=pw
expect 200 "login with a form" '"refreshNotBeforeUTC":'
RO_TOKEN=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$BODY")
c POST /api/auth/login "${H[@]}" -H 'Content-Type: application/json' -d '{"username":"admin","password":"nope"}'
expect 401 "wrong password" '"message":"Invalid credentials"'
c GET /api/v1/databases
expect 401 "no token" "missing or malformed jwt"
A=("${H[@]}" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json')
R=("${H[@]}" -H "Authorization: Bearer $RO_TOKEN" -H 'Content-Type: application/json')
M=("${H[@]}" -H "Authorization: Bearer $TOKEN")

# Databases, collections, documents.
c POST /api/v1/databases "${A[@]}" -d '{"name":"shop"}'
expect 201 "create database" "Database 'shop' created successfully"
c POST /api/v1/databases/shop/collections "${A[@]}" -d '{"name":"items"}'
expect 201 "create collection" "Collection 'items' created successfully"
D=/api/v1/databases/shop/collections/items/documents
for n in 1 2 3; do
  c POST "$D" "${A[@]}" -d "{\"_id\":\"i$n\",\"n\":$n,\"big\":9007199254740993}"
  expect 201 "create document i$n" '"id":"i'$n'"'
done
c POST "$D" "${R[@]}" -d '{"n":9}'
expect 403 "read-only user cannot create" "Insufficient permissions to create documents"
c GET "$D/i2" "${A[@]}"
expect 200 "read a document with an exact large integer" '"big":9007199254740993'
c PUT "$D/i3" "${A[@]}" -d '{"_id":"other","n":30}'
expect 200 "replace keeps the path id" '"id":"i3"'
c POST "$D/query" "${A[@]}" -d '{"sort":{"n":"desc"},"skip":1,"limit":1}'
expect 200 "query with sort, skip and limit" '"executedQuery":".sortBy(n desc).skip(1).limit(1)"' &&
  [[ $BODY == *'"_id":"i2"'* && $BODY == *'"count":1'* ]] || fail "query result: $BODY"
c POST "$D/query" "${R[@]}" -d '{}'
expect 200 "read-only query, defaults" '"executedQuery":".limit(100)"'
c POST "$D/query/json" "${A[@]}" -d '{"sort":{"n":"asc"},"limit":2}'
expect 200 "pure JSON query" '[{'
c GET "$D?skip=1&limit=abc" "${A[@]}"
expect 200 "list page with a bad limit" '"limit":50' && [[ $BODY == *'"count":2'* ]] || fail "list: $BODY"
c GET "$D/count?mode=exact" "${A[@]}"
expect 200 "exact count" '{"count":3,"mode":"exact"}'
c GET "$D/count" "${A[@]}"
expect 200 "count without mode" '"mode":""'
c GET "$D/count?mode=EXACT" "${A[@]}"
expect 400 "unknown count mode" "Invalid count mode"
c HEAD "$D/i1" "${A[@]}" -I
expect 200 "HEAD of an existing document"
c HEAD "$D/missing" "${A[@]}" -I
expect 404 "HEAD of a missing document"
c GET /api/v1/databases/shop/collections "${A[@]}"
expect 200 "list collections with counts" '"name":"items","document_count":3'
c GET /api/v1/users "${R[@]}"
expect 403 "read-only user cannot list users" "Only administrators can list users"
c GET /api/v1/config "${A[@]}"
expect 200 "configuration" '"webUISettings"'
c GET /metrics
expect 200 "metrics" "quilla_webui_requests_total"

# Backup and restore into a new database; export with a password,
# analysed with a wrong one, then imported.
c POST /api/v1/databases/shop/backup/binary "${A[@]}" -D headers.txt -o backup.bak
if [[ $CODE == 500 && $(cat backup.bak) == *"is not available on this server"* ]]; then
  SKIPS+=("backup/restore: the server has no BackupDatabase/RestoreDatabase command")
else
  expect 200 "backup download"
  grep -qi '^content-disposition: attachment; filename="quilla_backup_shop_[0-9]*\.bak"' headers.txt ||
    fail "backup download name: $(cat headers.txt)"
  c POST /api/v1/databases/shop2/restore/binary "${M[@]}" -F backup=@backup.bak
  expect 200 "restore into a new database" "Successfully restored database 'shop2'"
  c GET /api/v1/databases/shop2/collections/items/documents/count?mode=exact "${A[@]}"
  expect 200 "restored count equals" '"count":3'
fi
c POST /api/v1/databases/shop/backup/json "${A[@]}" -d '{"compress":true,"encryptionPassword":"s3cret"}' -o export.zip
if [[ $CODE == 500 && $(cat export.zip) == *"is not available on this server"* ]]; then
  SKIPS+=("export/import: the server has no ExportDatabase/AnalyzeJSONImport/ImportDatabase command")
else
  expect 200 "export download"
  c POST /api/v1/utils/analyze/json-import "${M[@]}" -F data=@export.zip -F password=wrong
  expect 400 "analysis with a wrong password" '"error":"wrong_password"'
  c POST /api/v1/databases/shop3/import/json "${M[@]}" -F file=@export.zip -F encryptionPassword=s3cret
  expect 200 "import" "Successfully imported data into database 'shop3'"
  c GET /api/v1/databases/shop3/collections/items/documents/count?mode=exact "${A[@]}"
  expect 200 "imported count equals" '"count":3'
fi

# Sign-out revokes the token.
c POST /api/auth/logout "${R[@]}"
expect 200 "logout" "Successfully logged out"
c GET /api/v1/databases "${R[@]}"
expect 401 "revoked token" "invalid or expired jwt"

# Rate limit: 120 requests at once from one address pass 100 per second.
URLS=()
for _ in $(seq 120); do URLS+=(-o /dev/null "$BASE/favicon.png"); done
CODES=$(curl -s -w '%{http_code}\n' "${URLS[@]}")
N429=$(grep -c '^429$' <<<"$CODES")
if ((N429 > 0)); then ok "429 after the per-address rate limit ($N429 of 120)"; else fail "no 429 in 120 requests"; fi

for s in "${SKIPS[@]}"; do echo "SKIP: $s"; done
if ((FAILS > 0)); then
  echo "$FAILS check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
