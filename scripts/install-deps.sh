#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already installed are skipped, and nothing is done
# when all are present. Debian packages only.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build ccache pkg-config g++ git
  # libraries
  libssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  librocksdb-dev libssh-dev libboost1.81-dev nlohmann-json3-dev libsimdjson-dev
  libyaml-cpp-dev libtomlplusplus-dev libfmt-dev libcli11-dev libargon2-dev libcrypt-dev
  libsqlite3-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libldap-dev librnp-dev
  libcbor-dev libstemmer-dev libuv1-dev libraft-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # real peers used by the tests
  openssl openssh-client openssh-server lftp curl oathtool whois argon2 putty-tools python3 gnupg rnp nodejs npm
  # headless browser for the web console test
  chromium
  # syslog receiver for the syslog writer's end-to-end test
  rsyslog
  # ICAP server for the ICAP client's tests and benchmark, with virus_scan over clamd
  c-icap libc-icap-mod-virus-scan clamav-daemon
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere on developer machines; a working node and npm is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
