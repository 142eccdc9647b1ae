#!/usr/bin/env bash
# The database server beside PostgreSQL, same machine, same run: starts a
# throwaway PostgreSQL cluster (initdb in a temporary folder, TLS on, a free
# loopback port), runs quillasrv_server_bench against it and stops and
# removes the cluster afterwards.
#
# Usage: bench/quillad_vs_postgres.sh [path/to/quillasrv_server_bench]
# Needs the Debian "postgresql" package (initdb, pg_ctl) and openssl. As
# root, the cluster runs as the "postgres" account.
set -euo pipefail

bench="${1:-}"
if [[ -z "$bench" ]]; then
  bench=$(ls -t "$(dirname "$0")"/../build/*/bench/quillasrv_server_bench 2>/dev/null | head -1 || true)
fi
if [[ -z "$bench" || ! -x "$bench" ]]; then
  echo "quillasrv_server_bench not found: build the target and pass its path" >&2
  exit 1
fi

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [[ -z "$pgbin" || ! -x "$pgbin/initdb" ]]; then
  echo "PostgreSQL server binaries not found (install the Debian package postgresql)" >&2
  exit 1
fi

as_pg=()
if [[ $(id -u) -eq 0 ]]; then as_pg=(runuser -u postgres --); fi

work=$(mktemp -d /tmp/kx-pgbench-XXXXXX)
data="$work/data"
cleanup() {
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ $(id -u) -eq 0 ]]; then chown postgres "$work"; fi
chmod 700 "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

"${as_pg[@]}" "$pgbin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=127.0.0.1" -keyout "$data/server.key" -out "$data/server.crt" 2>/dev/null
if [[ $(id -u) -eq 0 ]]; then chown postgres "$data/server.key" "$data/server.crt"; fi
chmod 600 "$data/server.key"
cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work'
ssl = on
max_connections = 64
shared_buffers = 256MB
EOF
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$data" -l "$work/pg.log" -w start >/dev/null

echo "PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}') on 127.0.0.1:$port (TLS)"
KX_BENCH_PG="host=127.0.0.1 port=$port dbname=postgres user=postgres sslmode=require" "$bench"
