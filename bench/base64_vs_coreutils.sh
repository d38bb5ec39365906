#!/usr/bin/env bash
# Base64 of the server (bench_codec, the library's Base64Encode and Base64Decode) against
# coreutils base64, side by side:
#   encode: 100 MB of random bytes into 76-character lines (ours ends them with CR LF, the peer
#           with LF), MB/s of input bytes;
#   decode: the 100 MB of CR LF lines that encoding 73 MB gives; the peer reads the same lines
#           ended by LF only, since `base64 -d` refuses CR unless told to skip garbage (-i,
#           slower); MB/s of that 100 MB of text, so the ratio compares the times of the same
#           payload.
# bench_codec hands the codec slices of about 1 MiB of whole lines, as a stream tool reads;
# the output equals that of one call over the whole input (checked below).
#
#   bench/base64_vs_coreutils.sh        (ROUNDS=3, SIZE_MB=100, BUILD=build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/compare_lib.sh
size_mb=${SIZE_MB:-100}

need_commands base64=coreutils
build_bench_target bench_codec
codec=$PWD/$build/bin/bench_codec

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 57 bytes make one 76-character line.
raw_bytes=$((size_mb * 1000000))
payload_bytes=$((size_mb * 1000000 / 78 * 57))
head -c "$raw_bytes" /dev/urandom >"$work/raw"
head -c "$payload_bytes" "$work/raw" >"$work/payload"
base64 -w 76 "$work/payload" >"$work/lf.txt"
sed 's/$/\r/' "$work/lf.txt" >"$work/crlf.txt"
text_mb=$(awk -v b="$(stat -c %s "$work/crlf.txt")" 'BEGIN { printf "%.3f", b / 1e6 }')

# The outputs are right before they are timed.
"$codec" encode 76 <"$work/payload" | cmp -s - "$work/crlf.txt" ||
  { echo "bench_codec encode differs from the CR LF lines" >&2; exit 1; }
"$codec" decode <"$work/crlf.txt" | cmp -s - "$work/payload" ||
  { echo "bench_codec decode does not give the payload back" >&2; exit 1; }
base64 -d "$work/lf.txt" | cmp -s - "$work/payload" ||
  { echo "base64 -d does not give the payload back" >&2; exit 1; }

echo "Base64 encode, 76-character lines, $size_mb MB of random bytes, $rounds rounds"
compare base64_encode 1.2 "$size_mb" cardsrv "coreutils base64" \
  "'$codec' encode 76 <'$work/raw' >/dev/null" \
  "base64 -w 76 '$work/raw' >/dev/null"

echo "Base64 decode of CR LF lines, $text_mb MB of text, $rounds rounds"
compare base64_decode 2.0 "$text_mb" cardsrv "coreutils base64 -d" \
  "'$codec' decode <'$work/crlf.txt' >/dev/null" \
  "base64 -d '$work/lf.txt' >/dev/null"

print_targets
