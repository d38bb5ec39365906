# Shared part of the HTTP benchmarks (sourced, not run): two servers answering the same bytes,
# measured side by side with wrk in alternating rounds, every request on a new connection
# ("Connection: close"), over loopback.
#
# Settings from the environment: ROUNDS (3), DURATION seconds per run (10), CONNECTIONS (32),
# WRK_THREADS (2), BUILD (build). BENCH_NO_WAIT=1 skips waiting for running builds.
#
# Everything runs in a private network namespace that has only the loopback interface (when
# the machine allows one), so that servers that bind every address are still reachable from
# this host alone, and the listen-queue counter counts these servers alone.

set -euo pipefail
source scripts/loopback_lib.sh

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-32}
WRK_THREADS=${WRK_THREADS:-2}
BUILD=${BUILD:-build}
CLK_TCK=$(getconf CLK_TCK)

# Installs wrk, nginx-light and iproute2 (nstat, ip) when missing; builds the named targets
# when their binaries are missing; waits for builds of others to end (they would skew the
# figures); then runs this script again inside a private network namespace.
bench_prepare() {  # TARGET...
  if [[ ${CARDSRV_BENCH_NETNS:-} != 1 ]]; then
    local need=()
    command -v wrk >/dev/null || need+=(wrk)
    command -v nginx >/dev/null || need+=(nginx-light)
    command -v nstat >/dev/null && command -v ip >/dev/null || need+=(iproute2)
    if ((${#need[@]})); then
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    fi
    local target missing=()
    for target in "$@"; do
      [[ -x $BUILD/bin/$target ]] || missing+=("$target")
    done
    if ((${#missing[@]})); then
      [[ -f $BUILD/build.ninja ]] ||
        cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$BUILD" --target "${missing[@]}"
    fi
    if [[ ${BENCH_NO_WAIT:-} != 1 ]]; then
      while pgrep -x ninja >/dev/null; do
        echo "waiting for a running build to end (BENCH_NO_WAIT=1 skips this)" >&2
        sleep 10
      done
    fi
    if unshare --net true 2>/dev/null; then
      CARDSRV_BENCH_NETNS=1 exec unshare --net -- bash "$0"
    fi
    echo "note: no private network namespace here; the servers under test listen on every" \
      "address of this host for the length of the run" >&2
  else
    ip link set lo up
    echo "network: private namespace, loopback only"
  fi
  BENCH_WORK=$(mktemp -d)
  BENCH_PIDS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  stop_pids "${BENCH_PIDS[@]}"
  rm -rf "$BENCH_WORK"
}

# Starts nginx-light on a free loopback port answering every request with the bytes of FILE:
# one worker process, no keep-alive. Sets NGINX_PORT and NGINX_PID (the master; CPU figures
# count its worker too).
start_nginx() {  # FILE CONTENT_TYPE
  local body
  body=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$1"; printf x)
  body=${body%x}
  if [[ $body == *'$'* ]]; then
    echo "start_nginx: a body with '\$' would be read as nginx variables" >&2
    return 1
  fi
  NGINX_PORT=$(free_port)
  mkdir -p "$BENCH_WORK/nginx"
  cat >"$BENCH_WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $BENCH_WORK/nginx/nginx.pid;
error_log $BENCH_WORK/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type $2;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "$body"; }
  }
}
CONF
  nginx -c "$BENCH_WORK/nginx/nginx.conf" -p "$BENCH_WORK/nginx" &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  wait_port "$NGINX_PORT"
}

# The reply body of a POST of FILE to URL, written to OUT.
fetch_body() {  # URL FILE OUT
  python3 - "$@" <<'PY'
import sys, urllib.request
url, body, out = sys.argv[1:4]
data = open(body, "rb").read()
request = urllib.request.Request(url, data=data, headers={"Content-Type": "text/xml", "Connection": "close"})
with urllib.request.urlopen(request) as reply:
    open(out, "wb").write(reply.read())
PY
}

# Fails unless both URLs answer a POST of FILE with exactly the bytes of EXPECTED.
check_same_body() {  # EXPECTED FILE URL...
  local expected=$1 file=$2 url
  shift 2
  for url in "$@"; do
    fetch_body "$url" "$file" "$BENCH_WORK/check"
    if ! cmp -s "$expected" "$BENCH_WORK/check"; then
      echo "$url does not answer with the expected bytes" >&2
      return 1
    fi
  done
}

# utime + stime, in clock ticks, of PID and its children.
cpu_ticks() {  # PID
  local total=0 pid fields
  for pid in "$1" $(pgrep -P "$1" || true); do
    [[ -r /proc/$pid/stat ]] || continue
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + $(awk '{print $12 + $13}' <<<"$fields")))
  done
  echo "$total"
}

listen_overflows() {
  nstat -saz TcpExtListenOverflows | awk '/TcpExtListenOverflows/ {print $2}'
}

# wrk's p50 in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

# One run of wrk against URL with the POST of FILE while PID serves it. Prints
# "requests/s p50_ms overflows cpu_percent errors".
measure() {  # URL FILE PID
  local url=$1 file=$2 pid=$3 before_ticks after_ticks before_ovf after_ovf out
  cat >"$BENCH_WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
local f = assert(io.open("$file", "rb"))
wrk.body = f:read("*a")
f:close()
LUA
  before_ovf=$(listen_overflows)
  before_ticks=$(cpu_ticks "$pid")
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H 'Connection: close' \
    -s "$BENCH_WORK/post.lua" "$url")
  after_ticks=$(cpu_ticks "$pid")
  after_ovf=$(listen_overflows)
  local rps p50 errors
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/ {gsub(",", ""); printf "%s=%s %s=%s %s=%s %s=%s", $3, $4, $5, $6, $7, $8, $9, $10}
                /Non-2xx/ {printf " non-2xx=%s", $5}' <<<"$out")
  echo "$rps $p50 $((after_ovf - before_ovf)) $(awk -v t=$((after_ticks - before_ticks)) \
    -v hz="$CLK_TCK" -v d="$DURATION" 'BEGIN {printf "%.0f", 100 * t / hz / d}') ${errors:-none}"
}

# Median, min and max of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.2f (min %.2f, max %.2f)", v[int((NR + 1) / 2)], v[1], v[NR]}'
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)]}'
}

# ROUNDS alternating runs of the project's server (A) and nginx (B), then the figures of each
# round, both sides' medians and the ratios A/B with their spread. Sets RPS_RATIO, P50_RATIO
# (medians) and OVERFLOWS_A (the project's listen-queue overflows over all rounds).
compare() {  # A_NAME A_URL A_PID B_NAME B_URL B_PID FILE
  local a_name=$1 a_url=$2 a_pid=$3 b_name=$4 b_url=$5 b_pid=$6 file=$7
  local r a b rps_ratios=() p50_ratios=() a_rps=() b_rps=() a_p50=() b_p50=()
  OVERFLOWS_A=0
  local overflows_b=0
  echo "$ROUNDS rounds of ${DURATION} s each, alternating (even rounds in the other order); wrk -t$WRK_THREADS -c$CONNECTIONS, Connection: close"
  printf '%-6s %-12s %12s %9s %10s %6s  %s\n' round server requests/s p50_ms overflows cpu% "wrk errors"
  for ((r = 1; r <= ROUNDS; r++)); do
    # Odd rounds run A first, even rounds B first, so that going first or second (the other
    # server's closed connections still being cleaned up, say) favours neither.
    if ((r % 2)); then
      read -r -a a <<<"$(measure "$a_url" "$file" "$a_pid")"
      printf '%-6s %-12s %12s %9s %10s %6s  %s\n' "$r" "$a_name" "${a[0]}" "${a[1]}" "${a[2]}" "${a[3]}" "${a[*]:4}"
      read -r -a b <<<"$(measure "$b_url" "$file" "$b_pid")"
      printf '%-6s %-12s %12s %9s %10s %6s  %s\n' "$r" "$b_name" "${b[0]}" "${b[1]}" "${b[2]}" "${b[3]}" "${b[*]:4}"
    else
      read -r -a b <<<"$(measure "$b_url" "$file" "$b_pid")"
      printf '%-6s %-12s %12s %9s %10s %6s  %s\n' "$r" "$b_name" "${b[0]}" "${b[1]}" "${b[2]}" "${b[3]}" "${b[*]:4}"
      read -r -a a <<<"$(measure "$a_url" "$file" "$a_pid")"
      printf '%-6s %-12s %12s %9s %10s %6s  %s\n' "$r" "$a_name" "${a[0]}" "${a[1]}" "${a[2]}" "${a[3]}" "${a[*]:4}"
    fi
    a_rps+=("${a[0]}") b_rps+=("${b[0]}") a_p50+=("${a[1]}") b_p50+=("${b[1]}")
    rps_ratios+=("$(awk -v x="${a[0]}" -v y="${b[0]}" 'BEGIN {printf "%.4f", x / y}')")
    p50_ratios+=("$(awk -v x="${a[1]}" -v y="${b[1]}" 'BEGIN {printf "%.4f", x / y}')")
    OVERFLOWS_A=$((OVERFLOWS_A + a[2]))
    overflows_b=$((overflows_b + b[2]))
  done
  echo "$a_name: requests/s $(spread "${a_rps[@]}"), p50 ms $(spread "${a_p50[@]}"), listen-queue overflows $OVERFLOWS_A"
  echo "$b_name: requests/s $(spread "${b_rps[@]}"), p50 ms $(spread "${b_p50[@]}"), listen-queue overflows $overflows_b"
  echo "ratio $a_name/$b_name requests/s: $(spread "${rps_ratios[@]}")"
  echo "ratio $a_name/$b_name p50 latency: $(spread "${p50_ratios[@]}")"
  RPS_RATIO=$(median "${rps_ratios[@]}")
  P50_RATIO=$(median "${p50_ratios[@]}")
}

