#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, one after the other.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target reads its committed seed corpus (fuzz/corpus/<target>, never written) and a
# working corpus under BUILD_DIR/fuzz-corpus/<target> that keeps what the runs discover; a crash,
# a broken property, a leak, a time-out or running out of memory leaves its input in
# BUILD_DIR/fuzz-artifacts/<target>/ and makes the script fail once every target has run.
# Extra libFuzzer flags may come in FUZZ_FLAGS (for example "-runs=10000000").
set -uo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for program in "$build"/bin/*_fuzzer; do
    name=$(basename "$program")
    targets+=("${name%_fuzzer}")
  done
fi

failed=()
for target in "${targets[@]}"; do
  program="$build/bin/${target}_fuzzer"
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$artifacts/")
  [[ -f "$here/$target.dict" ]] && flags+=(-dict="$here/$target.dict")
  # A target may need flags of its own (one per line in <target>.flags), such as larger inputs.
  if [[ -f "$here/$target.flags" ]]; then
    mapfile -t own_flags <"$here/$target.flags"
    flags+=("${own_flags[@]}")
  fi
  # shellcheck disable=SC2206
  flags+=(${FUZZ_FLAGS:-})
  echo "fuzz: $target for ${seconds}s"
  if "$program" "${flags[@]}" "$corpus" "$here/corpus/$target" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+.*DONE' "$log" |
      sed "s/^/fuzz: $target: /"
  else
    echo "fuzz: $target FAILED, see $log and $artifacts/" >&2
    grep -E '^==[0-9]+==|^fuzz property broken|^SUMMARY|Test unit written' "$log" | head -20 >&2
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
