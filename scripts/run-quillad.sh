#!/usr/bin/env bash
# Starts the database server (quillad) of a local checkout in the background.
#
# Usage: scripts/run-quillad.sh <build folder>
# Uses KX_DATA_DIR (default ./.run) for the configuration, certificates,
# metadata, databases, log and pid file, all under "$KX_DATA_DIR/quillad".
# On the first run it makes an administrator "admin" with a generated
# password, written only to a 0600 file. KX_QUILLAD_PORT sets the port
# (default 31415). A server this script started before is stopped first.
set -euo pipefail

build=${1:?usage: $0 <build folder>}
quillad=$(realpath "$build/quillad/quillad")
export KX_DATA_DIR=${KX_DATA_DIR:-$(pwd)/.run}
home="$KX_DATA_DIR/quillad"
port=${KX_QUILLAD_PORT:-31415}
cfg="$home/quillad.yaml"
pidfile="$home/quillad.pid"
logfile="$home/quillad.log"
pwfile="$home/initial-admin-password"
mkdir -p "$home"
chmod 750 "$home"

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A server started by an earlier run: stop it (it ends within 30 s).
if [[ -f $pidfile ]]; then
  old=$(cat "$pidfile")
  if [[ $old =~ ^[0-9]+$ ]] && grep -qa "quillad" "/proc/$old/cmdline" 2>/dev/null; then
    echo "Stopping the quillad started before (pid $old)..."
    kill -INT "$old" 2>/dev/null || true
    for ((i = 0; i < 350; i++)); do
      kill -0 "$old" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$old" 2>/dev/null; then
      echo "quillad (pid $old) did not stop; stop it and run again." >&2
      exit 1
    fi
  fi
  rm -f "$pidfile"
fi

if listening "$port"; then
  echo "Port $port on 127.0.0.1 is in use; set KX_QUILLAD_PORT to another port." >&2
  exit 1
fi

if [[ ! -f $cfg ]]; then
  cat >"$cfg" <<CFG
metadataPath: $home/metadata
databasePath: $home/databases
listenAddress: 127.0.0.1:$port
tlsEnabled: true
tlsCertFile: $home/certs/server.crt
tlsKeyFile: $home/certs/server.key
CFG
else
  sed -i "s|^listenAddress: .*|listenAddress: 127.0.0.1:$port|" "$cfg"
fi

"$quillad" crt ensure -c "$cfg"

if [[ ! -d $home/metadata/6d65746164617461 ]]; then
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  hash=$(printf '%s' "$password" | mkpasswd -m bcrypt -R 12 -s)
  initfile=$(mktemp "$home/init.XXXXXX.yaml")
  chmod 600 "$initfile"
  trap 'rm -f "$initfile"' EXIT
  cat >"$initfile" <<INIT
metadataPath: $home/metadata
users:
  - _id: admin
    password: '$hash'
    role: admin
INIT
  "$quillad" init -i "$initfile"
  rm -f "$initfile"
  (umask 077 && printf '%s\n' "$password" >"$pwfile")
  chmod 600 "$pwfile"
  echo "Initial administrator: admin; its password is in $pwfile (mode 0600)."
fi

nohup "$quillad" serve -c "$cfg" >>"$logfile" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$pidfile"
for ((i = 0; i < 300; i++)); do
  listening "$port" && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "quillad ended before it listened; the end of $logfile:" >&2
    tail -n 20 "$logfile" >&2
    rm -f "$pidfile"
    exit 1
  fi
  sleep 0.1
done
if ! listening "$port"; then
  echo "quillad does not listen on 127.0.0.1:$port after 30 s; see $logfile" >&2
  exit 1
fi

cat <<INFO
quillad (pid $pid) listens on 127.0.0.1:$port: gRPC over TLS with the self-signed
certificate $home/certs/server.crt (trust it or pin it in the client).
  user:     admin
  password: in $pwfile
  log:      $logfile
  stop:     kill -INT \$(cat $pidfile)
INFO
