#!/usr/bin/env bash
# Runs the Node gRPC interop check against the C++ fixture server.
#   run_interop.sh <server-binary> <proto-dir> <npm-dir>
# Installs @grpc/grpc-js and @grpc/proto-loader into <npm-dir> (a folder of the
# build tree) when they are missing, never globally. Exits 77 (skipped) when
# Node or npm is missing or the npm registry cannot be reached.
set -u
server=$1
protodir=$2
npmdir=$3
here=$(cd "$(dirname "$0")" && pwd)

"$here/../quillasrv_server/npm_grpc.sh" "$npmdir" || exit $?

NODE_PATH="$npmdir/node_modules" exec node "$here/interop_client.js" "$server" "$protodir"
