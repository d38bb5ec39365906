#!/usr/bin/env bash
# `make check`: every source formatted as .clang-format says (nothing is changed) and the
# library and program sources clean under .clang-tidy. Fails on the first finding.
# Usage: scripts/check.sh BUILD_DIR [JOBS]; BUILD_DIR holds compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
jobs=${2:-$(nproc)}

if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    clang-format clang-tidy >/dev/null
fi

mapfile -t sources < <(find src tests bench fuzz \( -name '*.cc' -o -name '*.h' \) | sort)
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

mapfile -t units < <(find src -name '*.cc' | sort)
echo "clang-tidy: ${#units[@]} files"
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
    2> >(grep -v ' warnings\? generated\.$' >&2)
echo "check: clean"
