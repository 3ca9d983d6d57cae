#!/bin/sh
# Signed send-message requests against signed health requests at 16 connections, in
# one run over one app.db, then the cost of 1, 10 and 100 waiting send requests.
# usage: run_wrk_send.sh PATH/TO/velqor_api_bench_send [SECONDS]
set -eu
bin=$1
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
threads=2
mkfifo "$work/in"
"$bin" serve "$work" 400000 < "$work/in" > "$work/port" &
pid=$!
exec 3> "$work/in"
while [ ! -s "$work/port" ]; do sleep 0.2; done
read port < "$work/port"
echo "== signed health route"
wrk -t$threads -c16 -d${secs}s -s "$here/signed.lua" "http://127.0.0.1:$port/api/health" -- \
  "$work/health.sigs" $threads GET /api/health h
echo "== signed send-message route (one new queue row per request)"
wrk -t$threads -c16 -d${secs}s -s "$here/signed.lua" "http://127.0.0.1:$port/api/send-message" -- \
  "$work/send.sigs" $threads POST /api/send-message s "$work/send.json"
exec 3>&-
wait "$pid"
pid=
mkdir -p "$work/wait"
echo "== waiting send requests"
"$bin" wait "$work/wait"
