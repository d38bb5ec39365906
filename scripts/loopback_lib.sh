# Helpers for scripts that start servers on this machine's loopback (sourced, not run): a free
# port, waiting for a listener, stopping what a script started, and the closing "target NAME: VALUE (goal OP X) ok|short" line.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # PORT
  local _
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

target() {  # NAME VALUE ">=" | "<=" GOAL
  local verdict
  if awk -v v="$2" -v g="$4" -v op="$3" 'BEGIN {exit !(op == ">=" ? v >= g : v <= g)}'; then
    verdict=ok
  else
    verdict=short
  fi
  echo "target $1: $2 (goal $3 $4) $verdict"
}

stop_pids() {  # PID...: ends each and waits for it
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    wait "$pid" 2>/dev/null || true
  done
}
