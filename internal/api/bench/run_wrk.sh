#!/bin/sh
# Compares the signed health route (middleware chain, signature check, replay guard)
# with a bare HTTP handler at 16 connections, in one run.
# usage: run_wrk.sh PATH/TO/velqor_api_bench_health [SECONDS]
set -eu
bin=$1
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
threads=2
mkfifo "$work/in"
"$bin" "$work/sigs" 1500000 < "$work/in" > "$work/ports" &
pid=$!
exec 3> "$work/in"
while [ ! -s "$work/ports" ]; do sleep 0.2; done
read signed_port bare_port < "$work/ports"
echo "== bare handler"
wrk -t$threads -c16 -d${secs}s -s "$here/health.lua" "http://127.0.0.1:$bare_port/api/health"
echo "== signed health route"
wrk -t$threads -c16 -d${secs}s -s "$here/health.lua" "http://127.0.0.1:$signed_port/api/health" -- "$work/sigs" $threads
exec 3>&-
wait "$pid"
pid=
