#!/usr/bin/env bash
# crt ensure: new self-signed pairs, kept valid pairs, replaced bad ones.
source "$(dirname "$0")/lib.sh"

run crt ensure
expect_rc 1
expect_line "Configuration file not specified. Please provide a valid configuration file using --cfg flag."
run crt ensure -c "$WORK"
expect_rc 1
expect_line "Configuration file '$WORK' does not exist."

write_config
run crt ensure -c cfg.yaml
expect_rc 0
expect_line "Checking main server TLS certificate: $WORK/certs/server.crt"
expect_line "DBServer certificate file does not exist: $WORK/certs/server.crt"
expect_line "DBServer key file does not exist: $WORK/certs/server.key"
expect_line "Generated new DBServer certificate: $WORK/certs/server.crt"
expect_line "Generated new DBServer private key: $WORK/certs/server.key"
expect_line "WebUI TLS is disabled - skipping certificate check"
expect_line "Certificate check completed successfully"

san=$(openssl x509 -in certs/server.crt -noout -ext subjectAltName) || fail "openssl cannot read the certificate"
for name in "DNS:localhost" "DNS:*.localhost" "DNS:*.local" "IP Address:127.0.0.1" "IP Address:0:0:0:0:0:0:0:1"; do
  grep -qF "$name" <<<"$san" || fail "subjectAltName lacks $name: $san"
done
subject=$(openssl x509 -in certs/server.crt -noout -subject -nameopt RFC2253)
[[ "$subject" == *"CN=QuillaDB DBServer"* && "$subject" == *"O=QuillaDB Server"* && "$subject" == *"C=US"* ]] ||
  fail "subject: $subject"
head -1 certs/server.key | grep -qx -- "-----BEGIN PRIVATE KEY-----" || fail "key is not PKCS #8"
[[ $(stat -c %a certs/server.crt) == 644 && $(stat -c %a certs/server.key) == 600 ]] || fail "file modes"
[[ $(stat -c %a certs) == 750 ]] || fail "folder mode $(stat -c %a certs)"
# The key belongs to the certificate.
[[ $(openssl x509 -in certs/server.crt -noout -pubkey) == $(openssl pkey -in certs/server.key -pubout) ]] ||
  fail "key does not match the certificate"
first=$(sha256sum certs/server.crt certs/server.key)

run crt ensure -c cfg.yaml
expect_rc 0
expect_line "DBServer certificate is valid"
[[ $(sha256sum certs/server.crt certs/server.key) == "$first" ]] || fail "valid pair was rewritten"

# A key of another certificate: the pair does not load and is replaced.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=other \
  -days 400 -keyout other.key -out other.crt 2>/dev/null || fail "openssl req"
cp other.key certs/server.key
run crt ensure -c cfg.yaml
expect_rc 0
expect_contains "Failed to load certificate pair: "
expect_line "DBServer certificate is invalid, regenerating..."
expect_line "Generated new DBServer certificate: $WORK/certs/server.crt"

# 29 days left: replaced; 31 days left: kept.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=short \
  -days 29 -keyout certs/server.key -out certs/server.crt 2>/dev/null || fail "openssl req"
run crt ensure -c cfg.yaml
expect_rc 0
expect_contains "Certificate expires within 30 days (expires on "
expect_line "DBServer certificate is invalid, regenerating..."
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=month \
  -days 31 -keyout certs/server.key -out certs/server.crt 2>/dev/null || fail "openssl req"
run crt ensure -c cfg.yaml
expect_rc 0
expect_line "DBServer certificate is valid"
openssl x509 -in certs/server.crt -noout -subject | grep -q "CN = month" || fail "31-day pair was replaced"

# A certificate without its key: both are made anew.
rm certs/server.key
run crt ensure -c cfg.yaml
expect_rc 0
expect_line "DBServer key file does not exist: $WORK/certs/server.key"
expect_line "Generating new DBServer certificate..."
openssl x509 -in certs/server.crt -noout -subject | grep -q "QuillaDB DBServer" || fail "old certificate kept"

# The web console's pair, with the names in the required order.
cat >>cfg.yaml <<CFG
webUISettings:
  enabled: false
  tlsEnabled: true
  tlsCertFile: $WORK/web/ui.crt
  tlsKeyFile: $WORK/web/ui.key
CFG
run crt ensure -c cfg.yaml
expect_rc 0
expect_line "DBServer certificate is valid"
expect_line "Checking WebUI TLS certificate: $WORK/web/ui.crt"
expect_line "Generated new WebUI certificate: $WORK/web/ui.crt"
openssl x509 -in web/ui.crt -noout -subject | grep -q "CN = QuillaDB WebUI" || fail "WebUI common name"
san=$(openssl x509 -in web/ui.crt -noout -ext subjectAltName | tail -1)
[[ "$san" =~ IP\ Address:127\.0\.0\.1,\ IP\ Address:0:0:0:0:0:0:0:1 ]] || fail "address order: $san"

# Console TLS without paths.
sed -i '/tlsCertFile: .*ui.crt/d' cfg.yaml
run crt ensure -c cfg.yaml
expect_rc 1
expect_line "WebUI TLS is enabled but certificate or key file path is not specified in configuration"
echo "PASS"
