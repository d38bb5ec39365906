#!/usr/bin/env bash
# Several cardsrv instances behind a balancer, tried on this machine: starts three instances of
# build/bin/cardsrv and nginx-light (with deploy/nginx/cardsrv.conf), sends CALLS calls (3,000)
# from CLIENTS clients (16), kills one instance with SIGKILL when half the calls are done, and
# shows that every call was answered correctly, that every instance served calls before the
# kill and that the killed one served none after it. Then the same with HAProxy
# (deploy/haproxy/haproxy.cfg). Ends with "target NAME: VALUE (goal >= X) ok|short" lines.
#
# Installs nginx-light, haproxy and iproute2 when missing and builds cardsrv when its binary is
# missing. Runs in a private network namespace with only the loopback interface when the
# machine allows one (as root), so that nothing it starts is reachable from elsewhere; without
# one, the instances listen on every address of this host while it runs (the balancers on
# 127.0.0.1 only). BUILD (build), CALLS and CLIENTS in the environment change the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/loopback_lib.sh

BUILD=${BUILD:-build}
CALLS=${CALLS:-3000}
CLIENTS=${CLIENTS:-16}

if [[ ${CARDSRV_DEPLOY_NETNS:-} != 1 ]]; then
  need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v haproxy >/dev/null || need+=(haproxy)
  command -v ip >/dev/null || need+=(iproute2)
  if ((${#need[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  if [[ ! -x $BUILD/bin/cardsrv ]]; then
    [[ -f $BUILD/build.ninja ]] ||
      cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" --target cardsrv
  fi
  if unshare --net true 2>/dev/null; then
    CARDSRV_DEPLOY_NETNS=1 exec unshare --net -- bash "$0" "$@"
  fi
  echo "note: no private network namespace here; the cardsrv instances listen on every" \
    "address of this host while this runs" >&2
else
  ip link set lo up
  echo "network: private namespace, loopback only"
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  stop_pids "${PIDS[@]}"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


cardsrv=$(cd "$BUILD/bin" && pwd)/cardsrv

# Starts three instances, each in a folder of its own; sets PORTS, INSTANCE_PIDS and LOGS.
start_instances() {  # NAME
  PORTS=() INSTANCE_PIDS=() LOGS=()
  local i dir port
  for i in 1 2 3; do
    dir=$WORK/$1/instance$i
    mkdir -p "$dir"
    port=$(free_port)
    printf '<config><httpPort>%s</httpPort></config>' "$port" >"$dir/server.xml"
    (cd "$dir" && exec "$cardsrv" confFileName=server.xml >"$dir/log") &
    PIDS+=($!)
    INSTANCE_PIDS+=($!)
    PORTS+=("$port")
    LOGS+=("$dir/log")
  done
  for port in "${PORTS[@]}"; do
    wait_port "$port"
  done
}

# A committed configuration with the instances' ports of this run and the front end's (SED).
with_run_ports() {  # FILE SED
  sed -e "s/127\.0\.0\.1:8201/127.0.0.1:${PORTS[0]}/" -e "s/127\.0\.0\.1:8202/127.0.0.1:${PORTS[1]}/" \
    -e "s/127\.0\.0\.1:8203/127.0.0.1:${PORTS[2]}/" -e "$2" "$1"
}

# The committed configuration with this run's ports, on loopback.
start_nginx() {
  FRONT=$(free_port)
  mkdir -p "$WORK/nginx"
  with_run_ports deploy/nginx/cardsrv.conf "s/listen 8183;/listen 127.0.0.1:$FRONT;/" \
    >"$WORK/nginx/cardsrv.conf"
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  include $WORK/nginx/cardsrv.conf;
}
CONF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
  PIDS+=($!)
  BALANCER_PID=$!
  wait_port "$FRONT"
}

start_haproxy() {
  FRONT=$(free_port)
  mkdir -p "$WORK/haproxy"
  with_run_ports deploy/haproxy/haproxy.cfg "s/bind :8183/bind 127.0.0.1:$FRONT/" \
    >"$WORK/haproxy/haproxy.cfg"
  haproxy -db -f "$WORK/haproxy/haproxy.cfg" >"$WORK/haproxy/log" 2>&1 &
  PIDS+=($!)
  BALANCER_PID=$!
  wait_port "$FRONT"
  # The instances count as up after two passed checks.
  sleep 2.5
}

# Sends the calls, kills the second instance half-way, prints the figures as "key value" lines.
send_calls() {
  python3 - "$FRONT" "$CALLS" "$CLIENTS" "${INSTANCE_PIDS[1]}" "${LOGS[@]}" <<'PY'
import http.client, os, signal, sys, threading, time

port, calls, clients, victim = (int(a) for a in sys.argv[1:5])
logs = sys.argv[5:8]
body = open("examples/onecard.xml", "rb").read()
expected = open("tests/data/responses/onecard.response.xml", "rb").read()

def served():
    return [open(log, "rb").read().count(b"Cmd [CQOneCard]") for log in logs]

lock = threading.Lock()
state = {"next": 0, "good": 0, "bad": 0, "first_bad": None, "at_kill": None}

def kill_victim():
    os.kill(victim, signal.SIGKILL)
    # Gone (or a zombie) once its status says so; nothing more reaches its log after that.
    while True:
        try:
            with open(f"/proc/{victim}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    break
        except FileNotFoundError:
            break
        time.sleep(0.01)
    time.sleep(0.3)  # the instances' log writers catch up
    state["at_kill"] = served()

def client():
    while True:
        with lock:
            n = state["next"]
            if n >= calls:
                return
            state["next"] += 1
        if n == calls // 2:
            kill_victim()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("POST", "/api/pdsanyoperation", body, {"Content-Type": "text/xml"})
            reply = connection.getresponse()
            data = reply.read()
            connection.close()
            ok = reply.status == 200 and data == expected
            what = f"{reply.status} {data[:80]!r}"
        except Exception as error:
            ok, what = False, repr(error)
        with lock:
            if ok:
                state["good"] += 1
            else:
                state["bad"] += 1
                state["first_bad"] = state["first_bad"] or what

threads = [threading.Thread(target=client) for _ in range(clients)]
begin = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
seconds = time.monotonic() - begin
time.sleep(0.3)
at_end = served()
at_kill = state["at_kill"]
print("calls", calls)
print("answered", state["good"])
print("seconds", f"{seconds:.1f}")
print("before_kill", " ".join(map(str, at_kill)))
print("after_kill", " ".join(str(e - k) for e, k in zip(at_end, at_kill)))
if state["first_bad"]:
    print("first_bad", state["first_bad"])
PY
}

run_balancer() {  # NAME
  local name=$1 figures answered calls before after
  start_instances "$name"
  "start_$name"
  figures=$(send_calls)
  kill "$BALANCER_PID" "${INSTANCE_PIDS[@]}" 2>/dev/null || true
  wait "$BALANCER_PID" "${INSTANCE_PIDS[@]}" 2>/dev/null || true
  echo "== $name: $CALLS calls from $CLIENTS clients, instance 2 killed half-way"
  sed 's/^/  /' <<<"$figures"
  calls=$(awk '$1 == "calls" {print $2}' <<<"$figures")
  answered=$(awk '$1 == "answered" {print $2}' <<<"$figures")
  read -r -a before < <(awk '$1 == "before_kill" {$1 = ""; print}' <<<"$figures")
  read -r -a after < <(awk '$1 == "after_kill" {$1 = ""; print}' <<<"$figures")
  local serving=0 i
  for i in 0 1 2; do
    ((${before[i]:-0} > 0)) && serving=$((serving + 1))
  done
  RESULTS+=("$(target "${name}_calls_answered" "$(awk -v a="$answered" -v c="$calls" 'BEGIN {printf "%.3f", a / c}')" ">=" 1.0)")
  RESULTS+=("$(target "${name}_instances_serving_before_kill" "$(awk -v s=$serving 'BEGIN {printf "%.3f", s / 3}')" ">=" 1.0)")
  RESULTS+=("$(target "${name}_killed_instance_calls_after_kill" "${after[1]:-0}" "<=" 0)")
}

RESULTS=()
run_balancer nginx
run_balancer haproxy
printf '%s\n' "${RESULTS[@]}"
