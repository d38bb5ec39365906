#!/usr/bin/env bash
# docs/console.png: the console page after a few calls, with the detail of the card-8002 call
# open, drawn by headless Chromium.
#
#   scripts/console_picture.sh [BUILD_DIR]     (default build; needs bin/cardsrv built there)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/loopback_lib.sh

build=${1:-build}
cardsrv=$(cd "$build/bin" && pwd)/cardsrv
chromium=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $chromium ]]; then
  echo "console_picture: Chromium is not installed (apt-get install chromium)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(free_port)
admin=$(free_port)
while [[ $admin == "$port" ]]; do admin=$(free_port); done
printf '<config>\n\t<httpPort>%s</httpPort>\n\t<adminPort>%s</adminPort>\n</config>\n' \
  "$port" "$admin" >"$work/server.xml"
(cd "$work" && exec "$cardsrv" "confFileName=$work/server.xml" >"$work/cardsrv.log") &
pids+=($!)
wait_port "$port"
wait_port "$admin"

call() {  # OPERATION BODY_FILE
  curl -s -o /dev/null -H 'Content-Type: text/xml' --data-binary "@$2" \
    "http://127.0.0.1:$port/api/$1"
}
call pdsgetmaxprotocol examples/getmaxprotocol.xml
call pdsanyoperation examples/setprot.xml
call pdsanyoperation examples/onecard.xml
call pdsanyoperation examples/getimage.xml
call pdsanyoperation examples/accdl.xml
printf 'this is not XML' >"$work/broken.xml"
call pdsanyoperation "$work/broken.xml"
call pdsanyoperation examples/onecard.xml

# The sequence number of the first card-8002 call, once the journal holds all seven calls.
seq=$(python3 - "$admin" <<'PY'
import json, sys, time, urllib.request
url = "http://127.0.0.1:%s/journal" % sys.argv[1]
deadline = time.monotonic() + 10
while True:
    calls = json.load(urllib.request.urlopen(url))["calls"]
    if len(calls) >= 7 or time.monotonic() > deadline:
        break
    time.sleep(0.05)
print(min(c["seq"] for c in calls if c.get("card") == 8002))
PY
)

mkdir -p docs
"$chromium" --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
  --hide-scrollbars --user-data-dir="$work/profile" --virtual-time-budget=4000 \
  --window-size=1400,1800 --screenshot="$PWD/docs/console.png" \
  "http://127.0.0.1:$admin/#call=$seq" 2>"$work/chromium.log" || {
  cat "$work/chromium.log" >&2
  exit 1
}
echo "docs/console.png: the console after $(wc -l <"$work/cardsrv.log") log lines, call $seq open"
