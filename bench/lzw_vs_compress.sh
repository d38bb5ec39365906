#!/usr/bin/env bash
# The block packer of the server (bench_codec: PackBlock and UnpackBlock) against ncompress
# with 12-bit codes (`compress -b 12`, `uncompress`), side by side, on 50 MB of text (the
# repository's own sources and documents, repeated) and 50 MB of random bytes.
#   pack:   MB/s of input; each side writes its own packed form;
#   unpack: each side unpacks its own packed form; MB/s of unpacked output.
# PackBlock takes a block of any size and empties its dictionary itself when it is full, so
# bench_codec hands it each 50 MB input whole, in one call, as the server hands it a block.
#
#   bench/lzw_vs_compress.sh        (ROUNDS=3, SIZE_MB=50, BUILD=build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/compare_lib.sh
size_mb=${SIZE_MB:-50}

need_commands compress=ncompress uncompress=ncompress
build_bench_target bench_codec
codec=$PWD/$build/bin/bench_codec

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bytes=$((size_mb * 1000000))
head -c "$bytes" /dev/urandom >"$work/random"
find src tests bench examples extlib -type f \( -name '*.cc' -o -name '*.h' -o -name '*.md' \
  -o -name '*.txt' -o -name '*.xml' -o -name '*.sh' \) -print0 | sort -z | xargs -0 cat >"$work/corpus"
[[ -s $work/corpus ]] || { echo "no text to build the text input from" >&2; exit 1; }
while (($(stat -c %s "$work/text" 2>/dev/null || echo 0) < bytes)); do
  cat "$work/corpus" >>"$work/text"
done
truncate -s "$bytes" "$work/text"

# compress exits with 2 when its output is no smaller than its input (random bytes).
export OK_STATUS=2
for input in text random; do
  "$codec" pack <"$work/$input" >"$work/$input.packed"
  "$codec" unpack <"$work/$input.packed" | cmp -s - "$work/$input" ||
    { echo "bench_codec does not unpack its $input" >&2; exit 1; }
  compress -b 12 -c <"$work/$input" >"$work/$input.Z" || (($? == 2))
  uncompress -c <"$work/$input.Z" | cmp -s - "$work/$input" ||
    { echo "uncompress does not give the $input back" >&2; exit 1; }
  echo "$input: packed $(stat -c %s "$work/$input.packed") bytes, compress -b 12 $(stat -c %s "$work/$input.Z") bytes"
done

for input in text random; do
  echo "PackBlock, $size_mb MB of $input, $rounds rounds"
  compare "pack_$input" 1.0 "$size_mb" PackBlock "compress -b 12" \
    "'$codec' pack <'$work/$input' >/dev/null" \
    "compress -b 12 -c <'$work/$input' >/dev/null"
done
for input in text random; do
  echo "UnpackBlock, $size_mb MB of $input, $rounds rounds"
  compare "unpack_$input" 1.2 "$size_mb" UnpackBlock uncompress \
    "'$codec' unpack <'$work/$input.packed' >/dev/null" \
    "uncompress -c <'$work/$input.Z' >/dev/null"
done

print_targets
