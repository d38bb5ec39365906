#!/usr/bin/env bash
# Compares the HTTP engine (build/bin/http_fixed) with nginx serving the same fixed body, and
# cardsrv answering a real RPC call, side by side on loopback with wrk. Every request opens a
# new connection ("Connection: close"), as the point-of-sale host does.
#
#   bench/http_bench.sh [SECONDS] [CONNECTIONS]
#
# Installs wrk and nginx-light with apt when missing; stops what it starts by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-8}
build=${BUILD:-build}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
[[ -x $build/bin/http_fixed && -x $build/bin/cardsrv ]] || make build >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
# Requests per second that wrk reports.
rate() {
  wrk -t2 -c"$connections" -d"${seconds}s" -H 'Connection: close' "$@" 2>/dev/null |
    awk '/Requests\/sec/ {print $2}'
}

body=$(head -c 280 /dev/zero | tr '\0' 'x')

# The engine alone.
engine_port=$(free_port)
"$build/bin/http_fixed" "$engine_port" "$body" >/dev/null &
pids+=($!)
wait_port "$engine_port"

# nginx with the same body, one worker per core, loopback only.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "$body"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nginx_port"

# cardsrv with the pdsgetmaxprotocol call.
cardsrv_port=$(free_port)
echo "<config><httpPort>$cardsrv_port</httpPort></config>" >"$work/server.xml"
(cd "$work" && exec "$OLDPWD/$build/bin/cardsrv" "confFileName=$work/server.xml" >/dev/null) &
pids+=($!)
wait_port "$cardsrv_port"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[$(cat examples/getmaxprotocol.xml)]]
LUA

# POSTs with a declared length: a GET without one makes the engine wait 1 ms for an
# undeclared body before it answers, which would measure that wait instead of the engine.
engine=$(rate -s "$work/post.lua" "http://127.0.0.1:$engine_port/")
nginx=$(rate -s "$work/post.lua" "http://127.0.0.1:$nginx_port/")
rpc=$(rate -s "$work/post.lua" "http://127.0.0.1:$cardsrv_port/api/pdsgetmaxprotocol")

echo "http_fixed: $engine requests/s"
echo "nginx:      $nginx requests/s"
echo "cardsrv pdsgetmaxprotocol: $rpc requests/s"
report() {  # NAME VALUE GOAL
  if awk -v v="$2" -v g="$3" 'BEGIN {exit !(v >= g)}'; then verdict=ok; else verdict=short; fi
  echo "target $1: $2 (goal >= $3) $verdict"
}
report engine_vs_nginx "$(awk -v a="$engine" -v b="$nginx" 'BEGIN {printf "%.2f", a / b}')" 0.5
report rpc_vs_engine "$(awk -v a="$rpc" -v b="$engine" 'BEGIN {printf "%.2f", a / b}')" 0.5
