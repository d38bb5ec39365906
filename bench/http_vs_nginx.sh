#!/usr/bin/env bash
# The HTTP engine alone (build/bin/http_fixed) against nginx-light, both answering every POST
# with the same bytes (the reply body of a CQOneCard call), side by side over loopback.
#
#   bench/http_vs_nginx.sh          (ROUNDS, DURATION, CONNECTIONS: see bench/http_common.sh)
#
# Ends with target lines: requests/s ratio (goal >= 1.0), the engine's listen-queue overflows
# (goal <= 0).
cd "$(dirname "$0")/.."
source bench/http_common.sh
bench_prepare http_fixed

request=examples/onecard.xml
body=tests/data/responses/onecard.response.xml

# The body travels on http_fixed's command line (the reply holds no NUL byte).
body_text=$(cat "$body"; printf x)
"$BUILD/bin/http_fixed" 0 "${body_text%x}" >"$BENCH_WORK/http_fixed.out" &
fixed_pid=$!
BENCH_PIDS+=("$fixed_pid")
for _ in $(seq 1 200); do
  grep -q "listening on port" "$BENCH_WORK/http_fixed.out" && break
  sleep 0.05
done
fixed_port=$(awk '/listening on port/ {print $4}' "$BENCH_WORK/http_fixed.out")
[[ -n $fixed_port ]] || { echo "http_fixed did not start" >&2; exit 1; }
start_nginx "$body" text/html
check_same_body "$body" "$request" "http://127.0.0.1:$fixed_port/" \
  "http://127.0.0.1:$NGINX_PORT/"

compare http_fixed "http://127.0.0.1:$fixed_port/" "$fixed_pid" \
  nginx "http://127.0.0.1:$NGINX_PORT/" "$NGINX_PID" "$PWD/$request"
target http_engine_vs_nginx_rps "$RPS_RATIO" ">=" 1.0
target http_engine_listen_overflows "$OVERFLOWS_A" "<=" 0
