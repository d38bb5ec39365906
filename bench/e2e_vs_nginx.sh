#!/usr/bin/env bash
# The whole call: cardsrv answering the CQOneCard request of examples/onecard.xml (card
# command 8002) against nginx-light returning the same reply bytes, side by side over loopback.
# cardsrv's log goes to a file, as a service's standard output usually does.
#
#   bench/e2e_vs_nginx.sh           (ROUNDS, DURATION, CONNECTIONS: see bench/http_common.sh)
#
# Ends with target lines: requests/s ratio (goal >= 1.0), p50 latency ratio (goal <= 1.1),
# cardsrv's listen-queue overflows (goal <= 0).
cd "$(dirname "$0")/.."
source bench/http_common.sh
bench_prepare cardsrv

request=examples/onecard.xml
cardsrv=$(cd "$BUILD/bin" && pwd)/cardsrv

cardsrv_port=$(free_port)
printf '<config><httpPort>%s</httpPort></config>' "$cardsrv_port" >"$BENCH_WORK/server.xml"
(cd "$BENCH_WORK" && exec "$cardsrv" "confFileName=$BENCH_WORK/server.xml" >"$BENCH_WORK/cardsrv.log") &
cardsrv_pid=$!
BENCH_PIDS+=("$cardsrv_pid")
wait_port "$cardsrv_port"
url=http://127.0.0.1:$cardsrv_port/api/pdsanyoperation

# nginx returns the bytes cardsrv answers with.
fetch_body "$url" "$request" "$BENCH_WORK/reply.xml"
start_nginx "$BENCH_WORK/reply.xml" text/xml
check_same_body "$BENCH_WORK/reply.xml" "$request" "$url" "http://127.0.0.1:$NGINX_PORT/"

compare cardsrv "$url" "$cardsrv_pid" nginx "http://127.0.0.1:$NGINX_PORT/" "$NGINX_PID" \
  "$PWD/$request"
echo "cardsrv log: $(wc -l <"$BENCH_WORK/cardsrv.log") lines"
target e2e_onecard_vs_nginx_rps "$RPS_RATIO" ">=" 1.0
target e2e_onecard_vs_nginx_p50 "$P50_RATIO" "<=" 1.1
target e2e_onecard_listen_overflows "$OVERFLOWS_A" "<=" 0
