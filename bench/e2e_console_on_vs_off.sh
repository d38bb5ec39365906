#!/usr/bin/env bash
# What the integrator's console costs a whole call: two cardsrv servers answering the CQOneCard
# request of examples/onecard.xml (card 8002), one with its console on (every call journaled and
# counted, and the journal and metrics read once a second as the console page does) and one
# without, loaded in alternating rounds with the same load as bench/e2e_vs_nginx.sh.
#
#   bench/e2e_console_on_vs_off.sh      (ROUNDS, DURATION, CONNECTIONS: see bench/http_common.sh)
#
# Ends with target lines: requests/s with the console on over requests/s without it (goal
# >= 0.95), and the same for p50 latency (goal <= 1.05).
cd "$(dirname "$0")/.."
source bench/http_common.sh
bench_prepare cardsrv

request=examples/onecard.xml
cardsrv=$(cd "$BUILD/bin" && pwd)/cardsrv

# Starts cardsrv in its own folder with the configuration elements given; sets SERVER_PORT and
# SERVER_PID.
start_cardsrv() {  # NAME CONFIG_ELEMENTS
  local dir=$BENCH_WORK/$1
  mkdir -p "$dir"
  SERVER_PORT=$(free_port)
  printf '<config><httpPort>%s</httpPort>%s</config>' "$SERVER_PORT" "$2" >"$dir/server.xml"
  (cd "$dir" && exec "$cardsrv" "confFileName=$dir/server.xml" >"$dir/cardsrv.log") &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  wait_port "$SERVER_PORT"
}

start_cardsrv off ""
off_port=$SERVER_PORT off_pid=$SERVER_PID
admin_port=$(free_port)
start_cardsrv on "<adminPort>$admin_port</adminPort>"
on_port=$SERVER_PORT on_pid=$SERVER_PID
wait_port "$admin_port"

# Both answer with the same bytes.
fetch_body "http://127.0.0.1:$off_port/api/pdsanyoperation" "$request" "$BENCH_WORK/reply.xml"
check_same_body "$BENCH_WORK/reply.xml" "$request" "http://127.0.0.1:$on_port/api/pdsanyoperation"

# A watcher of the console: what the page fetches each second.
(
  last=0
  while :; do
    last=$(curl -s "http://127.0.0.1:$admin_port/journal?after=$last&limit=1000&brief=1" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["last"])' 2>/dev/null || echo "$last")
    curl -s -o /dev/null "http://127.0.0.1:$admin_port/metrics"
    sleep 1
  done
) &
BENCH_PIDS+=($!)

compare console-on "http://127.0.0.1:$on_port/api/pdsanyoperation" "$on_pid" \
  console-off "http://127.0.0.1:$off_port/api/pdsanyoperation" "$off_pid" "$PWD/$request"
calls=$(curl -s "http://127.0.0.1:$admin_port/metrics" |
  awk '/^cardsrv_calls_total/ {n += $NF} END {printf "%d", n}')
echo "console-on: $calls calls counted by its metrics"
target e2e_console_cost "$RPS_RATIO" ">=" 0.95
target e2e_console_cost_p50 "$P50_RATIO" "<=" 1.05
